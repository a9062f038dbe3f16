"""Small helpers of the module's tests."""

import os

import plotwick


def read_all(path):
    return list(plotwick.EventReader(path))


def file_size(w):
    return os.path.getsize(w.filename)
