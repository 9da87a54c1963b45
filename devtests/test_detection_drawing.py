"""Detection utilities' image side: preparation, palette, label font, annotator and mosaic, all offline."""
import os

import cv2
import numpy as np
import pytest
import torch
from PIL import Image, ImageFont

from devtests.fixtures.child_process import address_space_cap, last_json_line, run_python
from devtests.fixtures.image_bombs import black_png, radiance_hdr_read_by_pillow_as_photo_cd, tiff_of_one_huge_tile
from tests.test_utils import array_checks, coco_utils
from tests.test_utils.coco_utils import (
    COCO_DETECTION_CLASSES_DICT,
    Annotator,
    Colors,
    check_font,
    draw_detected_labels,
    load_random_example_image,
    non_max_suppression,
    plot_images,
    pre_process_image,
    sample_loader,
    sample_post_process,
    sample_transform,
)

FONT_BYTES = ImageFont.load_default(size=10).font_bytes  # a valid TrueType file, made without any download
FONT_NAME = "RunaraTestLabel.ttf"  # a name no machine has installed


@pytest.fixture
def font_cache(tmp_path, monkeypatch, loopback_server):
    """Fonts resolve offline: a private cache folder, downloads from the loopback server only, no failure memo."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setattr(coco_utils, "FONT_ASSETS_URL", loopback_server.url("/assets/"))
    monkeypatch.setattr(coco_utils, "_FAILED_FONT_DOWNLOADS", set())
    monkeypatch.chdir(tmp_path)
    return tmp_path / "cache" / "runara" / "fonts"


def is_builtin_font(font, size):
    return font.getbbox("Label 0.9") == ImageFont.load_default(size=size).getbbox("Label 0.9")


# --- label font ---------------------------------------------------------------------------------------------


def test_font_at_the_given_path_is_used_without_a_request(font_cache, tmp_path, loopback_server):
    given = tmp_path / FONT_NAME
    given.write_bytes(FONT_BYTES)
    font = check_font(str(given), size=17)
    assert font.path == str(given) and font.size == 17
    assert loopback_server.requests == []


def test_missing_font_is_downloaded_once_into_the_cache(font_cache, tmp_path, loopback_server):
    loopback_server.route("/assets/" + FONT_NAME, body=FONT_BYTES)

    first = check_font(f"fonts/{FONT_NAME}", size=12)
    second = check_font(FONT_NAME, size=14)

    assert first.path == second.path == str(font_cache / FONT_NAME)
    assert (font_cache / FONT_NAME).read_bytes() == FONT_BYTES
    assert loopback_server.requests == ["/assets/" + FONT_NAME]
    assert not (tmp_path / "fonts").exists()  # nothing is written at the caller's path
    assert sorted(os.listdir(font_cache)) == [FONT_NAME]  # no temporary file left beside it


def test_unusable_file_at_the_given_path_is_never_overwritten(font_cache, tmp_path, loopback_server):
    loopback_server.route("/assets/" + FONT_NAME, body=FONT_BYTES)
    given = tmp_path / FONT_NAME
    given.write_bytes(b"not a font")

    font = check_font(str(given), size=12)

    assert given.read_bytes() == b"not a font"
    assert font.path == str(font_cache / FONT_NAME)


@pytest.mark.parametrize(
    "answer",
    [{"status": 404}, {"body": b"<html>not found</html>"}, {"body": FONT_BYTES[:40], "announced_length": len(FONT_BYTES)}],
    ids=["error-status", "not-a-font", "cut-short"],
)
def test_failed_download_falls_back_to_the_builtin_font_and_is_tried_once(font_cache, loopback_server, answer):
    loopback_server.route("/assets/" + FONT_NAME, **answer)

    fonts = [check_font(FONT_NAME, size=15), check_font(FONT_NAME, size=15)]

    assert all(is_builtin_font(font, 15) for font in fonts)
    assert loopback_server.requests == ["/assets/" + FONT_NAME]
    assert not font_cache.exists() or os.listdir(font_cache) == []


def test_downloads_off_means_builtin_font_without_a_request(font_cache, loopback_server, monkeypatch):
    monkeypatch.setattr(coco_utils, "FONT_ASSETS_URL", "")
    assert is_builtin_font(check_font(FONT_NAME, size=13), 13)
    assert loopback_server.requests == [] and not font_cache.exists()


def test_module_import_reads_rank_and_touches_neither_network_nor_disk(tmp_path):
    code = """
        import os, socket
        def refuse(*args, **kwargs):
            raise AssertionError("network used at import")
        socket.socket.connect = refuse
        socket.create_connection = refuse
        before = set(os.listdir("."))
        from tests.test_utils import coco_utils
        print(coco_utils.RANK, sorted(set(os.listdir(".")) - before), coco_utils.font_cache_folder().exists())
    """
    home = tmp_path / "home"
    home.mkdir()
    result = run_python(code, home=home, env={"RANK": "0"})
    assert result.stdout.splitlines()[-1] == "0 [] False"

    failed = run_python(code, home=home, env={"RANK": "first"}, check=False)
    assert failed.returncode != 0 and "ValueError" in failed.stderr


# --- palette ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "index, bgr, colour",
    [(0, False, (255, 56, 56)), (0, True, (56, 56, 255)), (20, False, (255, 56, 56)), (-1, False, (255, 55, 199)),
     (3.9, False, (255, 178, 29)), (45, False, (72, 249, 10)), (9, True, (187, 212, 0))],
)
def test_palette_colours(index, bgr, colour):
    colors = Colors()
    assert colors.n == 20 and len(colors.palette) == 20
    assert colors(index, bgr=bgr) == colour


@pytest.mark.parametrize("text", ["#00D4BB", "#00d4bb", "x00D4BBzz"])
def test_hex2rgb(text):
    assert Colors.hex2rgb(text) == (0, 212, 187)


# --- image preparation --------------------------------------------------------------------------------------


def test_sample_loader(tmp_path, capsys):
    image = np.random.default_rng(0).integers(0, 256, (12, 8, 3), dtype=np.uint8)
    path = tmp_path / "image.png"
    cv2.imwrite(str(path), image)
    missing = str(tmp_path / "missing.png")

    assert sample_loader(None) is None
    assert capsys.readouterr().out == ""
    assert sample_loader(missing) is None
    assert capsys.readouterr().out == f"Image Not Found: {missing}\n"
    array_checks.assert_array_equal(sample_loader(str(path)), image)


def test_sample_loader_does_not_decode_an_image_whose_size_pillow_cannot_read(tmp_path, capsys):
    # OpenCV reads Radiance HDR files; Pillow does not know them, so their declared size goes unchecked.
    path = str(tmp_path / "image.hdr")
    assert cv2.imwrite(path, np.ones((4, 5, 3), np.float32))
    assert sample_loader(path) is None
    assert capsys.readouterr().out == f"Image Not Found: {path}\n"


_BEYOND_THE_BOUND = "more than the 40,000,000 pixels the detection utilities decode"
_PILLOWS_BOUND = "exceeds limit of 178956970 pixels, could be decompression bomb DOS attack."
# Black PNGs (width, height) -> what `sample_loader` prints for them ("" when it returns the image): the first
# declares 2 GiB of colour pixels in 0.7 MB, which Pillow's own far higher bound refuses too.
PIXEL_BOUND_CASES = {
    (27_000, 27_000): f"the image declares {_BEYOND_THE_BOUND} (Image size (729000000 pixels) {_PILLOWS_BOUND})",
    (8_000, 5_001): f"the image declares 8000 x 5001 = 40,008,000 pixels, {_BEYOND_THE_BOUND}",
    (8_000, 5_000): "",
}


def test_images_declaring_more_pixels_than_the_bound_are_refused_before_decoding(tmp_path):
    folder = tmp_path / "images"
    folder.mkdir()
    paths = {}
    for width, height in PIXEL_BOUND_CASES:
        paths[width, height] = str(folder / f"{width}x{height}.png")
        with open(paths[width, height], "wb") as file:
            file.write(black_png(width, height))
    # Decoded, the first takes 2 GiB: the child is capped at 512 MiB more than it maps once the module is loaded.
    code = f"""
        import contextlib, io, json, os
        from tests.test_utils.coco_utils import MAX_IMAGE_PIXELS, load_random_example_image, sample_loader
        {address_space_cap(512 << 20)}
        results = []
        for path in {list(paths.values())!r}:
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                image = sample_loader(path)
            shape = None if image is None else list(image.shape)
            os.rename(path, path + ".only")
            try:
                opened = list(load_random_example_image({str(folder)!r} + "/", "png.only")[0].size)
            except ValueError as error:
                opened = str(error)
            os.rename(path + ".only", path)
            results.append([printed.getvalue(), shape, opened])
        print(json.dumps([MAX_IMAGE_PIXELS, results]))
    """
    bound, results = last_json_line(run_python(code, timeout=120))
    assert bound == 40_000_000
    for ((width, height), refusal), (printed, shape, opened) in zip(PIXEL_BOUND_CASES.items(), results):
        if refusal:
            assert (printed, shape, opened) == (
                f"Caught Exception trying to to open {paths[width, height]}{refusal}\n", None, refusal)
        else:
            assert (printed, shape, opened) == ("", [height, width, 3], [width, height])


# Files whose decoding would take far more than the size Pillow reads from their header -> what `sample_loader`
# prints for them ({path} for the file's path), never decoding them:
# - 2.6 MB that Pillow reads as a 768 x 512 Photo CD image and OpenCV as a 6400 x 6400 HDR image (0.5 GB of
#   float32 colour, then 120 MB of 8-bit colour);
# - a 16 x 16 TIFF of one 16000 x 16000 tile (a thousandth of it stored), which OpenCV's decoder holds whole.
UNDERSTATED_IMAGES = {
    "hdr-read-as-photo-cd": (
        lambda: radiance_hdr_read_by_pillow_as_photo_cd(6_400, 6_400), "Image Not Found: {path}\n"
    ),
    "tiff-of-one-huge-tile": (
        lambda: tiff_of_one_huge_tile(16, 16, 16_000),
        f"Caught Exception trying to to open {{path}}the image declares tiles of 16000 x 16000 = 256,000,000 pixels, "
        f"{_BEYOND_THE_BOUND}\n",
    ),
}


@pytest.mark.parametrize("case", list(UNDERSTATED_IMAGES))
def test_an_image_decoded_beyond_the_size_pillow_reads_is_not_decoded(tmp_path, case):
    make, printed = UNDERSTATED_IMAGES[case]
    path = tmp_path / "image.jpg"
    path.write_bytes(make())
    # The child is capped at 1 GiB more than it maps once the module is loaded, where OpenCV would decode.
    code = f"""
        import contextlib, io, json
        from tests.test_utils.coco_utils import sample_loader
        {address_space_cap(1 << 30)}
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            image = sample_loader({str(path)!r})
        print(json.dumps([printed.getvalue(), None if image is None else list(image.shape)]))
    """
    assert last_json_line(run_python(code, timeout=120)) == [printed.format(path=path), None]


@pytest.mark.parametrize(
    "shape, interpolation",
    [((480, 640, 3), cv2.INTER_AREA), ((100, 200, 3), cv2.INTER_LINEAR), ((320, 200, 3), cv2.INTER_LINEAR)],
)
def test_sample_transform_resizes_to_a_square(shape, interpolation):
    image = np.random.default_rng(1).integers(0, 256, shape, dtype=np.uint8)
    resized = sample_transform(image, 320)
    array_checks.assert_array_equal(resized, cv2.resize(image, (320, 320), interpolation=interpolation))


def test_sample_transform_keeps_a_square_image_of_the_right_size():
    image = np.zeros((320, 320, 3), dtype=np.uint8)
    assert sample_transform(image, 320) is image


def test_post_process_turns_bgr_into_normalised_rgb_planes():
    blue = np.zeros((2, 2, 3), dtype=np.uint8)
    blue[..., 0] = 255
    planes = sample_post_process(blue)
    assert planes.dtype == np.float32 and planes.shape == (3, 2, 2) and planes.flags["C_CONTIGUOUS"]
    array_checks.assert_array_equal(planes, np.stack([np.zeros((2, 2)), np.zeros((2, 2)), np.ones((2, 2))]))


@pytest.mark.parametrize("image_size", [None, 640])
def test_pre_process_image_repeats_one_model_image(image_size):
    image = np.random.default_rng(2).integers(0, 256, (240, 300, 3), dtype=np.uint8)
    batch = pre_process_image(image, model_image_size=320, batch_size=4, image_size=image_size)
    assert batch.shape == (4, 3, 320, 320) and batch.dtype == np.float32
    expected = cv2.resize(image, (320, 320), interpolation=cv2.INTER_LINEAR)[:, :, ::-1].transpose(2, 0, 1) / np.float32(255)
    for image_planes in batch:
        array_checks.assert_array_equal(image_planes, expected)


def test_load_random_example_image_picks_by_exact_suffix(tmp_path, capsys):
    for name in ("a.JPEG", "b.jpeg", "c.JPEG.bak"):
        Image.new("L", (4, 3), 7).save(tmp_path / name, format="JPEG")
    image, path = load_random_example_image(str(tmp_path) + "/")
    assert path == str(tmp_path / "a.JPEG")
    assert image.mode == "RGB" and image.size == (4, 3)
    assert capsys.readouterr().out == "'a.JPEG' is prepared for inference\n"


# --- annotator ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, line_width, font_size",
    [((640, 640, 3), 2, 22), ((100, 100, 3), 2, 12), ((1080, 1920, 3), 5, 53), ((1000, 1997, 3), 4, 52),
     ((1900, 1900, 3), 6, 66), ((500, 500, 3), 2, 18), ((833, 831, 3), 3, 29)],
)
def test_annotator_sizes_follow_the_image(font_cache, shape, line_width, font_size):
    annotator = Annotator(np.zeros(shape, dtype=np.uint8), pil=True)
    assert annotator.lw == line_width and annotator.font.size == font_size


@pytest.mark.parametrize("line_width, font_size, expected", [(0, 0, (2, 22)), (7, 9, (7, 9))])
def test_annotator_takes_given_sizes_and_ignores_zero(font_cache, line_width, font_size, expected):
    annotator = Annotator(np.zeros((640, 640, 3), dtype=np.uint8), line_width=line_width, font_size=font_size, pil=True)
    assert (annotator.lw, annotator.font.size) == expected


@pytest.mark.parametrize("pil", [False, True])
def test_annotator_refuses_non_contiguous_images(pil):
    with pytest.raises(AssertionError, match=r"^Image not contiguous\. Apply np\.ascontiguousarray\(im\) to Annotator\(\) input images\.$"):
        Annotator(np.zeros((10, 20, 3), dtype=np.uint8)[:, ::2], pil=pil)


def test_opencv_mode_draws_in_place_with_truncated_corners():
    image = np.zeros((80, 80, 3), dtype=np.uint8)
    annotator = Annotator(image, example="例子")
    annotator.box_label((10.9, 20.7, 50.2, 60.99), color=(0, 0, 255))

    expected = np.zeros_like(image)
    cv2.rectangle(expected, (10, 20), (50, 60), (0, 0, 255), thickness=2, lineType=cv2.LINE_AA)
    assert annotator.result() is image
    array_checks.assert_array_equal(image, expected)
    with pytest.raises(AttributeError):
        annotator.rectangle([0, 0, 5, 5])
    with pytest.raises(AttributeError):
        annotator.text((0, 10), "caption")


@pytest.mark.parametrize("room_above, tag_above", [(3, True), (2, False)])
def test_opencv_mode_label_tag_goes_above_only_with_room(room_above, tag_above):
    (_, label_height), _ = cv2.getTextSize("dog", 0, fontScale=2 / 3, thickness=1)
    top = label_height + room_above
    image = np.zeros((100, 100, 3), dtype=np.uint8)
    Annotator(image).box_label((20, top, 80, 90), "dog", color=(0, 200, 0))
    above = image[: top - 3, 20:60]
    assert bool(above.any()) is tag_above


@pytest.mark.parametrize("top, tag_above", [(5, False), (40, True)])
def test_pillow_mode_draws_on_its_own_image(font_cache, top, tag_above):
    image = np.zeros((100, 100, 3), dtype=np.uint8)
    annotator = Annotator(image, pil=True)
    width, height = coco_utils._text_size(annotator.font, "cat")
    annotator.box_label((10, top, 90, 95), "cat", color=(0, 0, 255))

    drawn = annotator.result()
    assert not image.any()  # the caller's array is untouched
    tag_corner_y = top - height if tag_above else top + height + 1
    assert tuple(drawn[tag_corner_y, 10 + width + 1]) == (0, 0, 255)
    assert bool(drawn[: top - 1].any()) is tag_above


# --- mosaic -------------------------------------------------------------------------------------------------


@pytest.fixture
def annotators(monkeypatch, font_cache):
    """Every Annotator that plot_images makes, with the calls made on it."""
    made = []

    class RecordingAnnotator(Annotator):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.calls = []
            made.append(self)

        def box_label(self, box, label="", color=(128, 128, 128), txt_color=(255, 255, 255)):
            self.calls.append(("box_label", box, label, color))
            super().box_label(box, label, color, txt_color)

        def text(self, xy, text, txt_color=(255, 255, 255)):
            self.calls.append(("text", xy, text))
            super().text(xy, text, txt_color)

        def rectangle(self, xy, fill=None, outline=None, width=1):
            self.calls.append(("rectangle", xy))
            super().rectangle(xy, fill, outline, width)

    monkeypatch.setattr(coco_utils, "Annotator", RecordingAnnotator)
    return made


def grey_batch(values, side, dtype=np.uint8):
    return np.stack([np.full((3, side, side), value, dtype=dtype) for value in values])


BATCH_FORMS = {
    "uint8-array": lambda batch: batch.copy(),
    "normalised-array": lambda batch: batch.astype(np.float32) / 255,
    "float-tensor": lambda batch: torch.from_numpy(batch.astype(np.float32) / 255),
    "uint8-tensor": lambda batch: torch.from_numpy(batch.copy()),
}


@pytest.mark.parametrize("form", BATCH_FORMS.values(), ids=BATCH_FORMS.keys())
def test_mosaic_draws_any_batch_form_and_leaves_the_inputs_alone(annotators, tmp_path, form):
    base = grey_batch([40, 120], 64)
    images = form(base)
    targets = np.array([[5, 5, 30, 30, 0.1, 15], [0.1, 0.5, 0.9, 0.95, 0.1, 16]], dtype=np.float32)
    as_array = lambda batch: batch.numpy() if isinstance(batch, torch.Tensor) else batch  # noqa: E731
    images_before, targets_before = as_array(images).copy(), targets.copy()

    mosaic, labels = plot_images(images, targets, fname=str(tmp_path / "m.jpg"), names=COCO_DETECTION_CLASSES_DICT)

    assert labels == {"cat", "dog"}
    array_checks.assert_array_equal(as_array(images), images_before)
    array_checks.assert_array_equal(targets, targets_before)
    canvas = np.asarray(mosaic)
    assert canvas.shape == (128, 128, 3)
    assert abs(int(canvas[60, 40, 0]) - 40) <= 1 and abs(int(canvas[100, 100, 0]) - 255) <= 1  # tile 0; empty tile
    with Image.open(tmp_path / "m.jpg") as saved:
        assert saved.size == (128, 128)


@pytest.mark.parametrize(
    "count, side, options, canvas_side, tiles",
    [(1, 320, {"max_size": 1200}, 320, 1), (16, 640, {}, 1920, 16), (5, 40, {}, 120, 5), (20, 30, {}, 120, 16)],
    ids=["suite-call", "sixteen-shrunk", "five", "twenty-capped"],
)
def test_mosaic_layout(annotators, tmp_path, count, side, options, canvas_side, tiles):
    values = [10 * (i + 1) for i in range(count)]
    mosaic, _ = plot_images(grey_batch(values, side), np.zeros((0, 6)), fname=str(tmp_path / "m.png"), **options)

    canvas = np.asarray(mosaic)
    assert canvas.shape == (canvas_side, canvas_side, 3)
    borders = [call for call in annotators[0].calls if call[0] == "rectangle"]
    assert len(borders) == tiles
    tile = borders[0][1][2]  # tiles fill the columns top to bottom, then move right
    ns = round(canvas_side / tile)
    for i in range(tiles):
        x, y = tile * (i // ns), tile * (i % ns)
        assert borders[i][1] == [x, y, x + tile, y + tile]
        assert abs(int(canvas[y + tile // 2, x + tile // 2, 1]) - values[i]) <= 1


def test_tiny_mosaic_leaves_sizes_to_the_annotator(annotators, tmp_path):
    plot_images(grey_batch([50], 40), np.zeros((0, 6)), fname=str(tmp_path / "m.png"))
    assert (annotators[0].lw, annotators[0].font.size) == (2, 12)


@pytest.mark.parametrize(
    "targets, names, expected_labels",
    [
        ([[1, 1, 9, 9, 0.1, 15]], COCO_DETECTION_CLASSES_DICT, ["cat"]),  # six columns: confidence never read
        ([[1, 1, 9, 9, 0.9, 2]], None, ["2"]),
        ([[1, 1, 9, 9, 0.9, 0, 0.25], [2, 2, 8, 8, 0.9, 0, 0.26]], {0: "cat"}, ["cat 0.3"]),
        ([[1, 1, 9, 9, 0.9, 0, 0.26, 16]], COCO_DETECTION_CLASSES_DICT, ["dog 0.3"]),
    ],
    ids=["label-rows", "no-names", "prediction-rows-threshold", "eight-columns"],
)
def test_mosaic_labels(annotators, tmp_path, capsys, targets, names, expected_labels):
    _, labels = plot_images(grey_batch([0], 20), np.array(targets, dtype=np.float32), fname=str(tmp_path / "m.png"), names=names)
    drawn = [call[2] for call in annotators[0].calls if call[0] == "box_label"]
    assert drawn == expected_labels and labels == set(expected_labels)
    assert capsys.readouterr().out == "".join(f"label: {label}\n" for label in expected_labels)


def test_every_row_is_drawn_on_every_tile_at_the_same_place(annotators, tmp_path, capsys):
    targets = np.array([[2, 3, 10, 12, 0.5, 15], [4, 4, 8, 8, 0.5, 15]], dtype=np.float32)
    _, labels = plot_images(grey_batch([0, 1, 2, 3], 50), targets, fname=str(tmp_path / "m.png"), names=COCO_DETECTION_CLASSES_DICT)

    boxes = [call[1] for call in annotators[0].calls if call[0] == "box_label"]
    origins = [(0, 0), (0, 0), (0, 50), (0, 50), (50, 0), (50, 0), (50, 50), (50, 50)]
    assert boxes == [[x0 + b[0], y0 + b[1], x0 + b[2], y0 + b[3]] for (x0, y0), b in zip(origins, targets.tolist() * 4)]
    assert labels == {"cat"} and capsys.readouterr().out.count("label: cat\n") == 8


@pytest.mark.parametrize(
    "corners, side, max_size, factor",
    [([0.1, 0.2, 0.5, 1.01], 100, 1920, 100), ([0.1, 0.2, 0.5, 1.02], 100, 1920, 1), ([10, 20, 50, 80], 100, 50, 0.5)],
    ids=["normalised", "pixels", "pixels-shrunk"],
)
def test_mosaic_box_scaling(annotators, tmp_path, corners, side, max_size, factor):
    plot_images(grey_batch([0], side), np.array([corners + [0.5, 1]]), fname=str(tmp_path / "m.png"), max_size=max_size, print_label=False)
    boxes = [call[1] for call in annotators[0].calls if call[0] == "box_label"]
    assert boxes == [pytest.approx([c * factor for c in corners])]


def test_mosaic_captions_and_print_switch(annotators, tmp_path, capsys):
    long_name = "x" * 45 + ".jpg"
    _, labels = plot_images(
        grey_batch([0], 60), np.array([[1, 1, 9, 9, 0.5, 3]]), paths=[f"/data/{long_name}"], fname=str(tmp_path / "m.png"), print_label=False
    )
    captions = [call for call in annotators[0].calls if call[0] == "text"]
    assert captions == [("text", (5, 65), long_name[:40])]
    assert labels == {"3"} and capsys.readouterr().out == ""


def test_an_image_without_detections_is_drawn_without_boxes(annotators, tmp_path):
    # Every candidate below the confidence threshold: non_max_suppression finds nothing on the image.
    (detections,) = non_max_suppression(torch.zeros((1, 10, 85)))
    assert detections is None
    image_path = tmp_path / "nothing.jpg"
    labels = draw_detected_labels(grey_batch([90], 64), detections, str(image_path))
    assert labels == set()
    assert [call[0] for call in annotators[0].calls] == ["rectangle"]
    with Image.open(image_path) as saved:
        assert saved.size == (64, 64)


def test_mosaic_without_targets_refuses_none(annotators, tmp_path):
    with pytest.raises(TypeError):
        plot_images(grey_batch([0], 20), None, fname=str(tmp_path / "m.png"))
    assert not (tmp_path / "m.png").exists()
