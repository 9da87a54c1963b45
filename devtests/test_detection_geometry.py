"""Box conversion, IoU and non-maximum suppression of the detection utilities, checked against torchvision."""
import warnings

import numpy as np
import pytest
import torch
import torchvision

from tests.test_utils import array_checks
from tests.test_utils.coco_utils import box_iou, convert_xywh_bbox_to_xyxy, non_max_suppression


def random_xywh(generator, *shape, spread=500):
    centres = torch.rand(*shape, 2, generator=generator) * spread
    sizes = torch.rand(*shape, 2, generator=generator) * 100
    return torch.cat((centres, sizes), -1)


@pytest.mark.parametrize(
    "boxes",
    [
        torch.tensor([[10.0, 20.0, 4.0, 6.0]]),
        random_xywh(torch.Generator().manual_seed(0), 7),
        random_xywh(torch.Generator().manual_seed(1), 3, 5),
        torch.zeros((0, 4)),
        torch.zeros((2, 0, 4)),
    ],
    ids=["one", "image", "batch", "no-boxes", "batch-without-boxes"],
)
@pytest.mark.parametrize("kind", ["tensor", "array"])
def test_conversion_matches_torchvision(boxes, kind):
    expected = torchvision.ops.box_convert(boxes, "cxcywh", "xyxy").numpy()
    given = boxes.clone() if kind == "tensor" else boxes.numpy().copy()

    converted = convert_xywh_bbox_to_xyxy(given)

    assert type(converted) is type(given)
    assert converted.shape == given.shape and converted.dtype == given.dtype
    array_checks.assert_allclose(np.asarray(converted), expected, rtol=1e-6)
    array_checks.assert_array_equal(np.asarray(given), boxes.numpy())  # the input is left alone


def test_conversion_of_the_worked_example_and_extra_columns():
    converted = convert_xywh_bbox_to_xyxy(np.array([[10.0, 20.0, 4.0, 6.0, 0.9, 3.0]]))
    array_checks.assert_array_equal(converted, [[8.0, 17.0, 12.0, 23.0, 0.0, 0.0]])


@pytest.mark.parametrize("bad", [torch.tensor([1.0, 2.0, 3.0, 4.0]), torch.zeros((3, 2))], ids=["one-axis", "two-columns"])
def test_conversion_refuses_what_it_cannot_index(bad):
    with pytest.raises(IndexError):
        convert_xywh_bbox_to_xyxy(bad)


BOX = [0.0, 0.0, 10.0, 10.0]
IOU_CASES = {
    "itself": ([BOX], [BOX]),
    "shared-edge": ([BOX], [[10.0, 0.0, 20.0, 10.0]]),
    "apart-along-x-overlapping-in-y": ([BOX], [[20.0, 2.0, 30.0, 8.0]]),
    "nested": ([BOX], [[2.0, 2.0, 4.0, 6.0]]),
    "zero-area-at-one-point": ([[5.0, 5.0, 5.0, 5.0]], [[5.0, 5.0, 5.0, 5.0]]),
    "zero-area-against-box": ([[5.0, 5.0, 5.0, 5.0]], [BOX]),
    "against-empty-set": ([BOX, [1.0, 1.0, 3.0, 3.0]], []),
    "empty-against-set": ([], [BOX]),
    "random-sets": (
        torchvision.ops.box_convert(random_xywh(torch.Generator().manual_seed(2), 30), "cxcywh", "xyxy").tolist(),
        torchvision.ops.box_convert(random_xywh(torch.Generator().manual_seed(3), 40), "cxcywh", "xyxy").tolist(),
    ),
}


@pytest.mark.parametrize("first, second", IOU_CASES.values(), ids=IOU_CASES.keys())
def test_box_iou_matches_torchvision(first, second):
    box1 = torch.tensor(first, dtype=torch.float32).reshape(-1, 4)
    box2 = torch.tensor(second, dtype=torch.float32).reshape(-1, 4)

    overlaps = box_iou(box1, box2)

    expected = torchvision.ops.box_iou(box1, box2)
    assert overlaps.shape == (len(box1), len(box2))
    torch.testing.assert_close(overlaps, expected, equal_nan=True)


def test_box_iou_of_nested_and_degenerate_boxes_by_definition():
    overlaps = box_iou(torch.tensor([BOX, [5.0, 5.0, 5.0, 5.0]]), torch.tensor([[2.0, 2.0, 4.0, 6.0], [5.0, 5.0, 5.0, 5.0]]))
    assert overlaps[0, 0].item() == pytest.approx(8 / 100)
    assert torch.isnan(overlaps[1, 1])


# --- non-maximum suppression ------------------------------------------------------------------------------


def prediction_rows(*candidates, classes=1):
    """A one-image prediction from (cx, cy, w, h, objectness, {class: score}) tuples."""
    rows = []
    for cx, cy, w, h, objectness, scores in candidates:
        class_scores = [0.0] * classes
        for index, score in scores.items():
            class_scores[index] = score
        rows.append([cx, cy, w, h, objectness] + class_scores)
    return torch.tensor([rows], dtype=torch.float32).reshape(1, len(rows), 5 + classes)


def reference_detections(image, conf_thres=0.25, iou_thres=0.6, classes=None, agnostic=False):
    """What suppression must keep, written independently: per-class torchvision suppression of every
    (box, class) pair above the threshold (best class only for one-class models)."""
    image = image[image[:, 4] > conf_thres]
    confidences = image[:, 5:] * image[:, 4:5]
    corners = torchvision.ops.box_convert(image[:, :4], "cxcywh", "xyxy")
    if confidences.shape[1] > 1:
        box_index, class_index = (confidences > conf_thres).nonzero(as_tuple=True)
        scores = confidences[box_index, class_index]
    else:
        scores, class_index = confidences.max(1)
        box_index = torch.arange(len(scores))
        keep = scores > conf_thres
        box_index, class_index, scores = box_index[keep], class_index[keep], scores[keep]
    if classes:
        keep = torch.isin(class_index, torch.tensor(classes))
        box_index, class_index, scores = box_index[keep], class_index[keep], scores[keep]
    if not len(scores):
        return None
    groups = torch.zeros_like(class_index) if agnostic else class_index
    kept = torchvision.ops.batched_nms(corners[box_index], scores, groups, iou_thres)[:300]
    return torch.cat((corners[box_index][kept], scores[kept, None], class_index[kept, None].float()), 1)


def random_prediction(seed, images=2, candidates=400, classes=80, spread=500):
    generator = torch.Generator().manual_seed(seed)
    boxes = random_xywh(generator, images, candidates, spread=spread)
    objectness = torch.rand(images, candidates, 1, generator=generator)
    scores = torch.rand(images, candidates, classes, generator=generator) ** 3
    return torch.cat((boxes, objectness, scores), -1)


@pytest.mark.parametrize(
    "prediction, options",
    [
        (random_prediction(0), {}),
        (random_prediction(1), {"agnostic": True}),
        (random_prediction(2), {"classes": [0, 5, 17]}),
        (random_prediction(3), {"classes": []}),
        (random_prediction(4, classes=1), {}),
        (random_prediction(5, candidates=2000, classes=2, spread=4000), {}),
    ],
    ids=["80-classes", "agnostic", "class-filter", "empty-class-filter", "one-class", "cap-of-300"],
)
def test_suppression_matches_per_class_torchvision_suppression(prediction, options):
    original = prediction.clone()

    detections = non_max_suppression(prediction, **options)

    assert len(detections) == len(prediction)
    for image, kept in zip(prediction, detections):
        expected = reference_detections(image, **options)
        assert kept.shape == expected.shape and kept.shape[0] <= 300
        torch.testing.assert_close(kept, expected)
        assert torch.all(kept[1:, 4] <= kept[:-1, 4])
    torch.testing.assert_close(prediction, original, rtol=0, atol=0)


def read_only(tensor):
    array = tensor.numpy()
    array.flags.writeable = False
    return array


@pytest.mark.parametrize(
    "as_returned",
    [lambda tensor: tensor.numpy(), lambda tensor: np.asfortranarray(tensor.numpy()),
     lambda tensor: tensor.numpy().astype(np.float64), read_only],
    ids=["float32", "not C-contiguous", "float64", "read-only"],
)
def test_a_numpy_prediction_as_predict_returns_it_gives_the_tensor_answer(as_returned):
    prediction = random_prediction(6)
    array = as_returned(prediction.clone())
    original = array.copy()

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        detections = non_max_suppression(array)

    for kept, expected in zip(detections, non_max_suppression(prediction)):
        torch.testing.assert_close(kept.float(), expected)
    array_checks.assert_array_equal(array, original)


def test_cap_keeps_exactly_the_300_best():
    centres = torch.arange(400, dtype=torch.float32) * 10  # far apart: nothing overlaps
    candidates = [(float(x), 5.0, 4.0, 4.0, 0.5 + i / 1000, {0: 1.0}) for i, x in enumerate(centres)]
    kept = non_max_suppression(prediction_rows(*candidates))[0]
    assert kept.shape == (300, 6)
    assert kept[:, 4].min().item() == pytest.approx(0.5 + 100 / 1000)


@pytest.mark.parametrize(
    "candidates, expected_rows",
    [
        ([(5, 5, 10, 10, 0.25, {0: 1.0})], None),  # objectness at the threshold does not pass
        ([(5, 5, 10, 10, 0.5, {0: 0.5})], None),  # objectness passes, objectness x score does not
        ([(5, 5, 10, 10, 0.5, {0: 0.6})], [[0, 0, 10, 10, 0.3, 0]]),
    ],
    ids=["objectness-at-threshold", "product-at-threshold", "one-row"],
)
def test_confidence_threshold_is_strict(candidates, expected_rows):
    kept = non_max_suppression(prediction_rows(*candidates))[0]
    if expected_rows is None:
        assert kept is None
    else:
        torch.testing.assert_close(kept, torch.tensor(expected_rows, dtype=torch.float32))


def test_batch_without_candidates_gives_none_per_image():
    assert non_max_suppression(torch.zeros((3, 10, 85))) == [None, None, None]


# Two boxes whose overlap is 0.7 (0..10 and 0..7 high) and two whose overlap is exactly 0.5 (0..10 and 0..5).
OVERLAP_07 = [(5, 5, 10, 10, 0.9, {0: 1.0}), (5, 3.5, 10, 7, 0.8, {0: 1.0})]
OVERLAP_07_CROSS_CLASS = [(5, 5, 10, 10, 0.9, {0: 1.0}), (5, 3.5, 10, 7, 0.8, {1: 1.0})]
OVERLAP_05 = [(5, 5, 10, 10, 0.9, {0: 1.0}), (5, 2.5, 10, 5, 0.8, {0: 1.0})]


@pytest.mark.parametrize(
    "candidates, options, kept_confidences",
    [
        (OVERLAP_07, {}, [0.9]),
        (OVERLAP_07_CROSS_CLASS, {}, [0.9, 0.8]),
        (OVERLAP_07_CROSS_CLASS, {"agnostic": True}, [0.9]),
        (OVERLAP_05, {"iou_thres": 0.5}, [0.9, 0.8]),  # an overlap equal to the threshold suppresses nothing
    ],
    ids=["same-class", "different-classes", "different-classes-agnostic", "overlap-at-threshold"],
)
def test_overlap_suppression(candidates, options, kept_confidences):
    kept = non_max_suppression(prediction_rows(*candidates, classes=2), **options)[0]
    assert kept[:, 4].tolist() == pytest.approx(kept_confidences)


def test_merge_averages_overlapping_boxes_by_confidence():
    # Equal confidences: the kept box becomes the mean of the two overlapping boxes.
    candidates = [(5, 5, 10, 10, 0.9, {0: 1.0}), (6, 5, 10, 10, 0.9, {0: 1.0})]
    kept = non_max_suppression(prediction_rows(*candidates, classes=2), merge=True)[0]
    torch.testing.assert_close(kept[:, :4], torch.tensor([[0.5, 0.0, 10.5, 10.0]]))


@pytest.mark.parametrize(
    "candidates, expected_shape",
    [
        ([(5, 5, 10, 10, 0.9, {0: 1.0})], (1, 6)),  # a single row is not merged, so not dropped either
        ([(5, 5, 10, 10, 0.9, {0: 1.0}), (105, 5, 10, 10, 0.8, {0: 1.0})], (0, 6)),  # no neighbours: all dropped
    ],
    ids=["single-row", "lonely-rows"],
)
def test_merge_keeps_only_redundant_detections(candidates, expected_shape):
    kept = non_max_suppression(prediction_rows(*candidates, classes=2), merge=True)[0]
    assert kept is not None and tuple(kept.shape) == expected_shape
