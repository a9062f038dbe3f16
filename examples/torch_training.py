"""A small training loop written for torch.utils.tensorboard.SummaryWriter.

Only the import line differs from the torch version: every call below is
torch's API, and every event is in the OS when its call returns.

    python examples/torch_training.py [logdir]
    tensorboard --logdir runs_example
"""

import sys

import torch

from plotwick_tb import SummaryWriter  # was: from torch.utils.tensorboard import SummaryWriter


def main(logdir="runs_example/linear"):
    torch.manual_seed(0)
    x = torch.randn(256, 8)
    y = x @ torch.randn(8, 1) + 0.1 * torch.randn(256, 1)
    lr, epochs = 0.05, 50
    model = torch.nn.Linear(8, 1)
    opt = torch.optim.SGD(model.parameters(), lr=lr)

    with SummaryWriter(logdir) as writer:
        writer.add_text("about", "A linear model fitted by **SGD**.", 0)
        for epoch in range(epochs):
            opt.zero_grad()
            loss = torch.nn.functional.mse_loss(model(x), y)
            loss.backward()
            opt.step()
            writer.add_scalar("loss/train", loss, epoch)  # a tensor, as torch takes it
            writer.add_scalars("grad_norm", {"weight": model.weight.grad.norm(), "bias": model.bias.grad.norm()}, epoch)
            if epoch % 10 == 0:
                writer.add_histogram("weight", model.weight, epoch)
                # The weights as a 1 x 8 grey image, scaled into [0, 1].
                w = model.weight.detach()
                writer.add_image("weight_image", (w - w.min()) / (w.max() - w.min() + 1e-12), epoch, dataformats="HW")
        writer.add_hparams({"lr": lr, "epochs": epochs, "optimizer": "sgd"}, {"hparam/loss": loss.item()}, run_name="hparams")
    print(f"final loss {loss.item():.4f}; events in {logdir}")


if __name__ == "__main__":
    main(*sys.argv[1:])
