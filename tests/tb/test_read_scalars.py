

def test_purge_spans_a_runs_files_around_another_runs_files(tmp_path):
    # Sorted by path, run "r"'s files have run "r/m"'s file between them: the
    # restart in r's second file still purges r's first, and r/m is its own run.
    write_events(tmp_path / "r" / "events.out.tfevents.1.a",
                 [version_event(version="brain.Event:1")] + [s("a", i) for i in range(10)])
    write_events(tmp_path / "r" / "m" / "events.out.tfevents.1.b", [s("a", i) for i in range(4)])
    write_events(tmp_path / "r" / "zz.tfevents.2.c", [s("a", 3, 30.0), s("a", 4, 40.0)])
    df = plotwick_tb.read_scalars(tmp_path, threads=3)
    assert exact(series(df, ["value"])) == exact(oracle_series(tmp_path, "scalars", scalar_of))
    assert list(df["run"]) == ["r"] * 3 + ["r/m"] * 4 + ["r"] * 2
    assert list(df[df["run"] == "r"]["value"]) == [0.0, 1.0, 2.0, 30.0, 40.0]
