"""The benchmarks' bar chart of speed-ups: one horizontal bar per comparison,
on a log scale, with 1x marked (bench_peers.py's and dropins_chart.py's)."""


def speedup_chart(path, labels, speedups, colors, xlabel, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 0.42 * len(labels) + 1.2))
    y = range(len(labels))
    ax.barh(y, speedups, color=colors)
    ax.set_yticks(list(y), labels)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    for i, s in enumerate(speedups):
        ax.text(s, i, f" {s:.0f}x" if s >= 10 else f" {s:.2f}x", va="center", fontsize=8)
    ax.set_xlabel(xlabel)
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
