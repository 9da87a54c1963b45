"""Detection post-processing against torchvision, side by side in one run.

- `non_max_suppression` on 10k one-class candidates against `torchvision.ops.nms` alone on the same
  10k corner boxes (with the class offset the wrapper adds), so the ratio is the wrapper's own cost;
- `non_max_suppression` on a YOLOv5-shaped output (1 x 25200 x 85, objectness and class scores drawn
  like a trained detector's: few confident candidates, one dominant class each) against
  `torchvision.ops.nms` alone on the rows the wrapper hands it;
- `box_iou` of 300 x 3000 boxes against `torchvision.ops.box_iou`.

Each pair is timed in alternating rounds (median of the rounds), on the CPU, one thread.

Run from the repository root: .venv/bin/python bench/bench_nms.py [rounds, default 15]
"""
import os
import statistics
import sys
import time

import torch
import torchvision

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tests.test_utils.coco_utils import box_iou, convert_xywh_bbox_to_xyxy, non_max_suppression  # noqa: E402

CLASS_OFFSET = 4096


def candidates_10k(generator):
    centres = torch.rand(1, 10_000, 2, generator=generator) * 2000
    sizes = torch.rand(1, 10_000, 2, generator=generator) * 80 + 10
    objectness = torch.rand(1, 10_000, 1, generator=generator) * 0.7 + 0.3
    return torch.cat((centres, sizes, objectness, torch.ones(1, 10_000, 1)), -1)


def yolo_output(generator, candidates=25_200, classes=80):
    centres = torch.rand(1, candidates, 2, generator=generator) * 640
    sizes = torch.rand(1, candidates, 2, generator=generator) * 120 + 8
    objectness = torch.sigmoid(torch.randn(1, candidates, 1, generator=generator) * 2.5 - 6)
    scores = torch.rand(1, candidates, classes, generator=generator) * 0.05
    dominant = torch.randint(classes, (1, candidates, 1), generator=generator)
    scores.scatter_(2, dominant, torch.rand(1, candidates, 1, generator=generator) * 0.3 + 0.7)
    return torch.cat((centres, sizes, objectness, scores), -1)


def suppression_input(prediction, conf_thres=0.25):
    """The corner boxes (with class offset) and scores that the wrapper hands to torchvision."""
    x = prediction[0][prediction[0, :, 4] > conf_thres]
    x[:, 5:] *= x[:, 4:5]
    box = convert_xywh_bbox_to_xyxy(x[:, :4])
    if x.shape[1] > 6:
        i, j = (x[:, 5:] > conf_thres).nonzero(as_tuple=False).T
        rows = torch.cat((box[i], x[i, j + 5, None], j[:, None].float()), 1)
    else:
        conf, j = x[:, 5:].max(1, keepdim=True)
        rows = torch.cat((box, conf, j.float()), 1)[conf.view(-1) > conf_thres]
    return rows[:, :4] + rows[:, 5:6] * CLASS_OFFSET, rows[:, 4]


def per_call_ms(function, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) * 1000 / calls


def compare(title, ours, theirs, rounds, calls):
    ours(), theirs()  # warm-up
    ours_ms, theirs_ms = [], []
    for _ in range(rounds):
        ours_ms.append(per_call_ms(ours, calls))
        theirs_ms.append(per_call_ms(theirs, calls))
    a, b = statistics.median(ours_ms), statistics.median(theirs_ms)
    print(f"{title:<48} runara {a:9.3f} ms   torchvision {b:9.3f} ms   ratio {a / b:5.2f}")


def main(rounds: int) -> None:
    torch.set_num_threads(1)
    generator = torch.Generator().manual_seed(0)
    print(f"torch {torch.__version__}, torchvision {torchvision.__version__}, one thread, {rounds} rounds\n")

    dense = candidates_10k(generator)
    boxes, scores = suppression_input(dense)
    kept = non_max_suppression(dense)[0]
    print(f"10k candidates: {len(scores)} rows to suppression, {len(kept)} kept")
    compare("non_max_suppression, 10k candidates", lambda: non_max_suppression(dense),
            lambda: torchvision.ops.nms(boxes, scores, 0.6), rounds, calls=5)

    yolo = yolo_output(generator)
    boxes, scores = suppression_input(yolo)
    kept = non_max_suppression(yolo)[0]
    print(f"\nYOLO output 1x25200x85: {len(scores)} rows to suppression, {len(kept)} kept")
    compare("non_max_suppression, 1x25200x85", lambda: non_max_suppression(yolo),
            lambda: torchvision.ops.nms(boxes, scores, 0.6), rounds, calls=20)

    first = torchvision.ops.box_convert(torch.rand(300, 4, generator=generator) * 600, "cxcywh", "xyxy")
    second = torchvision.ops.box_convert(torch.rand(3000, 4, generator=generator) * 600, "cxcywh", "xyxy")
    print()
    compare("box_iou, 300 x 3000", lambda: box_iou(first, second), lambda: torchvision.ops.box_iou(first, second),
            rounds, calls=20)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 15)
