"""COCO/YOLO detection utilities: image preparation, box geometry, non-maximum suppression and drawing.

Nothing here touches the network or the disk while the module loads: the label font is resolved by the
first annotator that draws text (see `check_font`), so the utilities work offline.
"""
import io
import os
import random
import re
from pathlib import Path

import cv2
import math
import numpy as np
import torch
from PIL import Image, ImageDraw, ImageFont

from runara.frameworks.tensorflow_import_order import load_triton_before_tensorflow

# Rank of this process in a distributed run (-1 outside one). Kept for callers; nothing at import depends
# on it any more, since the label font is no longer fetched while the module loads.
RANK = int(os.getenv("RANK", -1))

# torchvision brings torch's compiler stack along (seconds of imports), and only the suppression uses it, so it is
# imported there; triton, which it loads, is loaded now, so that a TensorFlow imported in between comes after it.
load_triton_before_tensorflow()

# Where a missing label font is fetched from; the font's file name is appended. The setting
# RUNARA_FONT_ASSETS_URL replaces it, and an empty value turns font downloads off (offline machines, tests).
FONT_ASSETS_URL = os.environ.get("RUNARA_FONT_ASSETS_URL", "https://ultralytics.com/assets/")
FONT_DOWNLOAD_TIMEOUT_SEC = 10.0

# Font addresses whose download failed in this process: a machine without network tries each once.
_FAILED_FONT_DOWNLOADS = set()


# The most pixels an image file may declare for these utilities to decode it: an 8K frame (7680 x 4320) fits,
# and its three 8-bit channels take 120 MB. A file of a few hundred kilobytes can declare gigabytes of pixels.
MAX_IMAGE_PIXELS = 40_000_000
# TIFF's TileWidth and TileLength tags.
_TIFF_TILE_EXTENT_TAGS = (322, 323)


def _open_within_pixel_bound(source) -> Image.Image:
    """Pillow's opening of an image (a path or a binary file), which reads its header only, refused with the
    bound when the header declares more than `MAX_IMAGE_PIXELS` pixels."""
    beyond = f"more than the {MAX_IMAGE_PIXELS:,} pixels the detection utilities decode"
    try:
        image = Image.open(source)
    except Image.DecompressionBombError as error:  # Pillow's own, far higher, bound
        raise ValueError(f"the image declares {beyond} ({error})") from None
    width, height = image.size
    if width * height > MAX_IMAGE_PIXELS:
        image.close()
        raise ValueError(f"the image declares {width} x {height} = {width * height:,} pixels, {beyond}")
    # A tiled TIFF is decoded a whole tile at a time, and the file declares the tile's extents apart from the
    # image's: a 16 x 16 image may come in one tile of 16000 x 16000 pixels, which the decoders hold.
    tile_width, tile_height = (image.tag_v2.get(tag, 0) if image.format == "TIFF" else 0
                               for tag in _TIFF_TILE_EXTENT_TAGS)
    if tile_width * tile_height > MAX_IMAGE_PIXELS:
        image.close()
        raise ValueError(
            f"the image declares tiles of {tile_width} x {tile_height} = {tile_width * tile_height:,} pixels, {beyond}"
        )
    return image


# The leading bytes by which OpenCV picks its decoder, for the formats whose size Pillow reads from the same header.
# Pillow tries its formats in an order of its own, some by their content deep inside the file: a Radiance HDR
# image whose header holds "PCD_" at byte 2048 is a 768 x 512 Photo CD image to Pillow, while OpenCV decodes
# whatever size the HDR header declares. An image is decoded only when OpenCV takes it for the format Pillow read.
_OPENCV_SIGNATURES = {
    image_format: re.compile(signature, re.DOTALL)
    for image_format, signature in {
        "BMP": rb"BM",
        "GIF": rb"GIF8[79]a",
        "JPEG": rb"\xff\xd8\xff",
        "MPO": rb"\xff\xd8\xff",  # a JPEG file holding several pictures
        "PNG": rb"\x89PNG\r\n\x1a\n",
        "PPM": rb"P[1-6]\s",
        "TIFF": rb"II[*+]\x00|MM\x00[*+]",
        "WEBP": rb"RIFF....WEBP",
    }.items()
}


def _read_bgr_image(path):
    """OpenCV's colour reading of the image file at `path`, decoded once the header of the same bytes is found
    within the pixel bound; None when the file cannot be read or holds no image Pillow can read the size of as
    OpenCV reads it."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError:
        return None
    try:
        with _open_within_pixel_bound(io.BytesIO(data)) as image:
            image_format = image.format
    except Image.UnidentifiedImageError:
        return None
    signature = _OPENCV_SIGNATURES.get(image_format)
    if signature is None or not signature.match(data):
        return None
    return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)


def sample_loader(sample_path=None):
    """Loads a coco dataset image from path"""
    if sample_path is None:
        return None
    try:
        image = _read_bgr_image(sample_path)
        if image is None:
            print(f"Image Not Found: {sample_path}")
        return image
    except Exception as e:
        print(f"Caught Exception trying to to open {sample_path}{e}")
        return None


def sample_transform(image, image_size, new_width=None):
    height_ratio, width_ratio = (image_size / dimension for dimension in image.shape[:2])
    if height_ratio == 1 and width_ratio == 1:
        return image
    height, width = image.shape[:2]
    resize_ratio = image_size / max(height, width)
    interp = cv2.INTER_AREA if resize_ratio < 1 else cv2.INTER_LINEAR
    return cv2.resize(image, (image_size, image_size), interpolation=interp)


def sample_post_process(image):
    """Normalizes and orders the image to be 3 x img_size x img_size"""
    image = image[:, :, ::-1].transpose(2, 0, 1)
    image = np.ascontiguousarray(image).astype(np.float32)
    return image / 255.0


def pre_process_image(image, model_image_size, batch_size=1, image_size=None):
    """Pre-Processed CoCo2017 image ready for inference (For the ResNet-50 Imagenet Model)"""
    transformed_image = sample_transform(image, image_size=model_image_size, new_width=image_size)
    np_image = sample_post_process(transformed_image)
    np_image_expanded_dims = np_image[np.newaxis]
    batched_np_image = np.repeat(np_image_expanded_dims, batch_size, axis=0)
    return batched_np_image


def font_cache_folder() -> Path:
    """The per-user folder that keeps downloaded label fonts."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "runara" / "fonts"


def _download_font(url: str, destination: Path) -> None:
    """Fetch a font into `destination` through a temporary file, so a cut transfer never leaves half a font."""
    import tempfile
    import urllib.request

    destination.parent.mkdir(parents=True, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=destination.parent, prefix=f".{destination.name}.", suffix=".part")
    try:
        with urllib.request.urlopen(url, timeout=FONT_DOWNLOAD_TIMEOUT_SEC) as response, os.fdopen(handle, "wb") as f:
            while True:
                chunk = response.read(1 << 16)
                if not chunk:
                    break
                f.write(chunk)
        ImageFont.truetype(temporary, 10)  # an error page is no font: keep it out of the cache
        os.replace(temporary, destination)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def check_font(font="Arial.ttf", size=10):
    """Return a TrueType font of `size` for label text.

    Tried in order: the file at `font`, an installed font of that file name, a copy in the per-user font
    cache, a download into that cache (unless downloads are off), and last Pillow's built-in scalable
    font. No file of the caller's is ever written.
    """
    path = Path(font)
    cached = font_cache_folder() / path.name
    candidates = ([str(path)] if path.exists() else []) + [path.name, str(cached)]
    for candidate in candidates:
        try:
            return ImageFont.truetype(candidate, size)
        except Exception:
            continue
    url = FONT_ASSETS_URL + path.name
    if FONT_ASSETS_URL and url not in _FAILED_FONT_DOWNLOADS:
        try:
            _download_font(url, cached)
            return ImageFont.truetype(str(cached), size)
        except Exception:
            _FAILED_FONT_DOWNLOADS.add(url)
    return ImageFont.load_default(size=size)


class Colors:
    HEX_CODES = (
        "FF3838", "FF9D97", "FF701F", "FFB21D", "CFD231", "48F90A", "92CC17", "3DDB86", "1A9334", "00D4BB",
        "2C99A8", "00C2FF", "344593", "6473FF", "0018EC", "8438FF", "520085", "CB38FF", "FF95C8", "FF37C7",
    )

    def __init__(self):
        self.palette = [self.hex2rgb("#" + code) for code in self.HEX_CODES]
        self.n = len(self.palette)

    def __call__(self, i, bgr=False):
        c = self.palette[int(i) % self.n]
        return (c[2], c[1], c[0]) if bgr else c

    @staticmethod
    def hex2rgb(h):
        return tuple(int(h[1 + i : 1 + i + 2], 16) for i in (0, 2, 4))


def _text_size(font, text):
    # (right, bottom) of the text's box from the origin: the (width, height) that Pillow's removed getsize gave.
    _, _, right, bottom = font.getbbox(text)
    return right, bottom


class Annotator:
    def __init__(self, im, line_width=None, font_size=None, font="Arial.ttf", pil=False, example="abc"):
        assert im.data.contiguous, "Image not contiguous. Apply np.ascontiguousarray(im) to Annotator() input images."
        self.pil = pil
        if self.pil:
            self.im = Image.fromarray(im)
            self.draw = ImageDraw.Draw(self.im)
            size = font_size or max(round(sum(self.im.size) / 2 * 0.035), 12)
            self.font = check_font(font=font, size=size)
        else:
            self.im = im
        self.lw = line_width or max(round(sum(im.shape) / 2 * 0.003), 2)

    def box_label(self, box, label="", color=(128, 128, 128), txt_color=(255, 255, 255)):
        if self.pil:
            self.draw.rectangle(box, width=self.lw, outline=color)
            if label:
                w, h = _text_size(self.font, label)
                outside = box[1] - h >= 0
                self.draw.rectangle(
                    [box[0], box[1] - h if outside else box[1], box[0] + w + 1, box[1] + 1 if outside else box[1] + h + 1],
                    fill=color,
                )
                self.draw.text((box[0], box[1] - h if outside else box[1]), label, fill=txt_color, font=self.font)
            return
        p1, p2 = (int(box[0]), int(box[1])), (int(box[2]), int(box[3]))
        cv2.rectangle(self.im, p1, p2, color, thickness=self.lw, lineType=cv2.LINE_AA)
        if label:
            tf = max(self.lw - 1, 1)
            scale = self.lw / 3
            w, h = cv2.getTextSize(label, 0, fontScale=scale, thickness=tf)[0]
            outside = p1[1] - h - 3 >= 0
            corner = (p1[0] + w, p1[1] - h - 3 if outside else p1[1] + h + 3)
            cv2.rectangle(self.im, p1, corner, color, -1, cv2.LINE_AA)
            origin = (p1[0], p1[1] - 2 if outside else p1[1] + h + 2)
            cv2.putText(self.im, label, origin, 0, scale, txt_color, thickness=tf, lineType=cv2.LINE_AA)

    def rectangle(self, xy, fill=None, outline=None, width=1):
        self.draw.rectangle(xy, fill, outline, width)

    def text(self, xy, text, txt_color=(255, 255, 255)):
        _, h = _text_size(self.font, text)
        self.draw.text((xy[0], xy[1] - h + 1), text, fill=txt_color, font=self.font)

    def result(self):
        return np.asarray(self.im)


def plot_images(
    images, targets, paths=None, fname="images.jpg", names=None, max_size=1920, max_subplots=16, print_label=True
):
    colors = Colors()
    if isinstance(images, torch.Tensor):
        images = images.cpu().float().numpy()
    if isinstance(targets, torch.Tensor):
        targets = targets.cpu().numpy()
    # Work on a float copy: an 8-bit batch can then be scaled, and the caller's batch stays as it was.
    images = np.array(images, dtype=np.float32)
    if np.max(images[0]) <= 1:
        images *= 255.0

    bs, _, h, w = images.shape
    bs = min(bs, max_subplots)
    ns = np.ceil(bs**0.5)

    mosaic = np.full((int(ns * h), int(ns * w), 3), 255, dtype=np.uint8)
    for i, img in enumerate(images):
        if i == max_subplots:
            break
        x, y = int(w * (i // ns)), int(h * (i % ns))
        mosaic[y : y + h, x : x + w, :] = img.transpose(1, 2, 0)

    scale = max_size / ns / max(h, w)
    if scale < 1:
        h = math.ceil(scale * h)
        w = math.ceil(scale * w)
        mosaic = cv2.resize(mosaic, tuple(int(side * ns) for side in (w, h)))

    fs = int((h + w) * ns * 0.01)
    annotator = Annotator(mosaic, line_width=round(fs / 10), font_size=fs, pil=True)
    labels_set = set()
    for i in range(bs):
        x, y = int(w * (i // ns)), int(h * (i % ns))
        annotator.rectangle([x, y, x + w, y + h], None, (255, 255, 255), width=2)
        if paths:
            annotator.text((x + 5, y + 5 + h), text=Path(paths[i]).name[:40], txt_color=(220, 220, 220))
        if len(targets) > 0:
            boxes = targets[:, 0:4].astype(np.float64)
            classes = targets[:, -1].astype("int")
            labels = targets.shape[1] == 6
            conf = None if labels else targets[:, 6]

            if boxes.max() <= 1.01:
                boxes[:, [0, 2]] *= w
                boxes[:, [1, 3]] *= h
            elif scale < 1:
                boxes *= scale
            boxes[:, [0, 2]] += x
            boxes[:, [1, 3]] += y
            for j, box in enumerate(boxes.tolist()):
                cls = classes[j]
                color = colors(cls)
                cls = names[cls] if names else cls
                if labels or conf[j] > 0.25:
                    label = f"{cls}" if labels else f"{cls} {conf[j]:.1f}"
                    if print_label:
                        print("label:", label)
                    labels_set.add(label)
                    annotator.box_label(box, label, color=color)
    annotator.im.save(fname)
    return annotator.im, labels_set


def load_random_example_image(image_dir="./examples_utils/example_images/", img_extension="JPEG"):
    files = [name for name in os.listdir(image_dir) if name.endswith(img_extension)]
    file_path = image_dir + random.choice(files)
    with _open_within_pixel_bound(file_path) as image:
        input_image = image.convert("RGB")
    print(f"'{file_path.split('/')[-1]}' is prepared for inference")
    return input_image, file_path


def convert_xywh_bbox_to_xyxy(input_bbox):
    """Centre-size boxes (x, y, w, h) to corner boxes (x1, y1, x2, y2) along the last axis.

    Takes one image's boxes (n x k) or a batch (b x n x k), tensor or array; columns past the fourth are 0.
    """
    single_image = input_bbox.ndim < 3
    if single_image:
        input_bbox = input_bbox[None]
    if isinstance(input_bbox, torch.Tensor):
        output_bbox = torch.zeros_like(input_bbox)
    else:
        output_bbox = np.zeros_like(input_bbox)
    half_width = input_bbox[:, :, 2] / 2
    half_height = input_bbox[:, :, 3] / 2
    output_bbox[:, :, 0] = input_bbox[:, :, 0] - half_width
    output_bbox[:, :, 1] = input_bbox[:, :, 1] - half_height
    output_bbox[:, :, 2] = input_bbox[:, :, 0] + half_width
    output_bbox[:, :, 3] = input_bbox[:, :, 1] + half_height
    return output_bbox[0] if single_image else output_bbox


def box_iou(box1, box2):
    """Intersection over union of every pair of corner boxes: N x 4 and M x 4 give N x M."""

    def box_area(box):
        return (box[2] - box[0]) * (box[3] - box[1])

    area1 = box_area(box1.T)
    area2 = box_area(box2.T)
    inter = (torch.min(box1[:, None, 2:], box2[:, 2:]) - torch.max(box1[:, None, :2], box2[:, :2])).clamp(0).prod(2)
    return inter / (area1[:, None] + area2 - inter)


def non_max_suppression(prediction, conf_thres=0.25, iou_thres=0.6, merge=False, classes=None, agnostic=False):
    """Final detections of a YOLOv5 output (images x candidates x (5 + classes)).

    Returns one entry per image: None when no candidate survives the thresholds, else a k x 6 tensor of
    rows (x1, y1, x2, y2, confidence, class), k <= 300, by decreasing confidence. `prediction` is a torch tensor
    or a NumPy array, as `predict` returns it.
    """
    import torchvision

    if isinstance(prediction, np.ndarray):
        # Shares the array's memory, which is only read (candidates are copied out before they are scaled); torch
        # takes only writable C-ordered memory, so any other array is copied.
        prediction = torch.from_numpy(np.require(prediction, requirements=("C", "W")))
    number_of_classes = prediction[0].shape[1] - 5
    candidates_above_thres = prediction[..., 4] > conf_thres

    max_box_width_and_height = 4096
    max_num_of_detections = 300
    require_redundant_detections = True
    multi_label_per_box = number_of_classes > 1

    output = [None] * prediction.shape[0]
    for image_index, image_prediction in enumerate(prediction):
        x = image_prediction[candidates_above_thres[image_index]]
        if not x.shape[0]:
            continue

        x[:, 5:] *= x[:, 4:5]
        box = convert_xywh_bbox_to_xyxy(x[:, :4])

        if multi_label_per_box:
            i, j = (x[:, 5:] > conf_thres).nonzero(as_tuple=False).T
            x = torch.cat((box[i], x[i, j + 5, None], j[:, None].float()), 1)
        else:
            conf, j = x[:, 5:].max(1, keepdim=True)
            x = torch.cat((box, conf, j.float()), 1)[conf.view(-1) > conf_thres]

        if classes:
            x = x[(x[:, 5:6] == torch.tensor(classes, device=x.device)).any(1)]

        number_of_boxes = x.shape[0]
        if not number_of_boxes:
            continue

        class_offset = x[:, 5:6] * (0 if agnostic else max_box_width_and_height)
        boxes, scores = x[:, :4] + class_offset, x[:, 4]
        idx_to_keep = torchvision.ops.nms(boxes, scores, iou_thres)
        if idx_to_keep.shape[0] > max_num_of_detections:
            idx_to_keep = idx_to_keep[:max_num_of_detections]

        if merge and 1 < number_of_boxes < 3000:
            try:
                overlaps = box_iou(boxes[idx_to_keep], boxes) > iou_thres
                box_weights = overlaps * scores[None]
                x[idx_to_keep, :4] = torch.mm(box_weights, x[:, :4]).float() / box_weights.sum(1, keepdim=True)
                if require_redundant_detections:
                    idx_to_keep = idx_to_keep[overlaps.sum(1) > 1]
            except RuntimeError:
                print(x, idx_to_keep, x.shape, idx_to_keep.shape)

        output[image_index] = x[idx_to_keep]
    return output


COCO_DETECTION_CLASSES_DICT = dict(
    enumerate(
        [
            "person", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat", "traffic light",
            "fire hydrant", "stop sign", "parking meter", "bench", "bird", "cat", "dog", "horse", "sheep", "cow",
            "elephant", "bear", "zebra", "giraffe", "backpack", "umbrella", "handbag", "tie", "suitcase", "frisbee",
            "skis", "snowboard", "sports ball", "kite", "baseball bat", "baseball glove", "skateboard", "surfboard",
            "tennis racket", "bottle", "wine glass", "cup", "fork", "knife", "spoon", "bowl", "banana", "apple",
            "sandwich", "orange", "broccoli", "carrot", "hot dog", "pizza", "donut", "cake", "chair", "couch",
            "potted plant", "bed", "dining table", "toilet", "tv", "laptop", "mouse", "remote", "keyboard",
            "cell phone", "microwave", "oven", "toaster", "sink", "refrigerator", "book", "clock", "vase",
            "scissors", "teddy bear", "hair drier", "toothbrush",
        ]
    )
)


def draw_detected_labels(image_batch, detections, image_path):
    """Draws one image's final detections into `image_path`; returns the set of class names drawn.

    `detections` is one image's entry of `non_max_suppression`: None where nothing was detected, and the image is
    then drawn without boxes.
    """
    if detections is None:
        detections = np.zeros((0, 6), dtype=np.float32)
    _, labels = plot_images(
        image_batch,
        detections,
        paths=None,
        fname=image_path,
        names=COCO_DETECTION_CLASSES_DICT,
        max_size=1200,
        max_subplots=16,
    )
    return labels
