"""The kinds of image the PNG encoder is held to against Pillow's default
encoding (what torch's and tensorboardX's add_image write): the sizes in
tests/tb/test_png_sizes.py, the speed in bench/tb_media_bench.py.

Each is a uint8 array as add_image takes it: (H, W, C) with dataformats
"HWC", or (H, W) with "HW" (written, as torch writes it, as three equal
channels).
"""

import numpy as np


def _figure(rgba):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 4.8), dpi=100)
    t = np.linspace(0, 10, 500)
    ax.plot(t, np.sin(t), label="train")
    ax.plot(t, np.cos(t) * np.exp(-t / 5), label="validation")
    ax.set_title("loss")
    ax.set_xlabel("epoch")
    ax.legend()
    ax.grid(True)
    fig.canvas.draw()
    out = np.asarray(fig.canvas.buffer_rgba()).copy()
    plt.close(fig)
    return out if rgba else out[..., :3].copy()


def image_kinds(side=512):
    """{name: image}, the same pixels on every run (a fixed seed)."""
    rng = np.random.default_rng(0)
    yy, xx = np.mgrid[0:side, 0:side] * (512 / side)
    gradient = np.stack([xx / 2, yy / 2, (xx + yy) / 4], axis=2).astype(np.uint8)
    noisy_block = gradient.copy()
    quarter = side // 4
    noisy_block[quarter:3 * quarter, quarter:3 * quarter] = rng.integers(0, 256, (2 * quarter, 2 * quarter, 3))
    # Smooth gradients and noise, as in a photo.
    photo = np.stack([(xx / 2) % 256, (yy / 2) % 256, ((xx + yy) / 4) % 256], axis=2)
    photo = np.clip(photo + rng.normal(0, 4, photo.shape), 0, 255).astype(np.uint8)
    cells = side // 32
    blocky = np.kron(rng.integers(0, 256, (cells, cells, 3)), np.ones((32, 32, 1))).astype(np.uint8)
    return {
        "photo-like": photo,
        "photo-like, grey": photo[..., 0].copy(),
        "smooth gradient": gradient,
        "smooth gradient, grey": gradient[..., 2].copy(),
        "gradient with a noisy block": noisy_block,
        "gradient with a noisy block, RGBA": np.dstack([noisy_block, gradient[..., 0]]),
        "flat blocky": blocky,
        "flat blocky, grey and alpha": np.dstack([blocky[..., 0], blocky[..., 1]]),
        "matplotlib figure, RGBA": _figure(rgba=True),
        "matplotlib figure, RGB": _figure(rgba=False),
        "pure noise": rng.integers(0, 256, (side, side, 3), dtype=np.uint8),
    }


def dataformats(image):
    return "HW" if image.ndim == 2 else "HWC"
