"""What the children of test_writer_processes run: a module of its own, so that
a spawned child imports only this and plotwick_tb, not the test's oracles."""

import os


def log_steps(writer, tag, steps):
    """Logs `tag` at each step (value = step) and returns (pid, the event file written)."""
    for step in steps:
        writer.add_scalar(tag, float(step), step)
    path = writer._file_path
    writer.close()
    return os.getpid(), path


def log_steps_to_queue(writer, tag, steps, queue):
    queue.put(log_steps(writer, tag, steps))


class LoggingDataset:
    """A map-style dataset that holds a writer and logs each item it loads,
    at step epoch * size + index."""

    def __init__(self, writer, size):
        self.writer = writer
        self.size = size
        self.epoch = 0

    def __len__(self):
        return self.size

    def __getitem__(self, index):
        step = self.epoch * self.size + index
        self.writer.add_scalar("item", float(step), step)
        return index, os.getpid(), self.writer._file_path
