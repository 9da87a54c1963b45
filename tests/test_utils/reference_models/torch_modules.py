"""Torch modules of the reference models.

This module imports only torch and the standard library: the package writer copies its source into the
archives it makes, and the archive must not need anything else to load.
"""
import torch

CLASSES = 1000


class TinyClassifier(torch.nn.Module):
    """(N, 3, H, W) images -> (N, 1000) class probabilities: channel means through one fixed linear layer.

    The weights come from a fixed formula, so every build computes the same thing, and the file stays small.
    """

    def __init__(self, channels: int = 3, classes: int = CLASSES):
        super().__init__()
        self.pool = torch.nn.AdaptiveAvgPool2d(1)
        self.linear = torch.nn.Linear(channels, classes)
        with torch.no_grad():
            weight = torch.arange(channels * classes, dtype=torch.float32).reshape(classes, channels)
            self.linear.weight.copy_(torch.sin(weight))
            self.linear.bias.copy_(torch.cos(torch.arange(classes, dtype=torch.float32)))

    def forward(self, x):
        return torch.softmax(self.linear(torch.flatten(self.pool(x), 1)), dim=1)
