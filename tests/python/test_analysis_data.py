"""The analysis model's training data: simulated rooms, codec renderings, packet loss and the
labels they carry."""

import math
import shutil

import numpy as np
import pytest
from scipy import signal

from modelkit import analysis_data as A
from modelkit import datagen

DIRECT = int(A.DIRECT_MS * A.RATE / 1000)


@pytest.fixture(scope="module")
def speech():
    clip = datagen.make_clip(
        datagen.Config(seconds=5.0, engines=("espeak-ng",), noise_types=("white",)), "eval", 7, 0
    )
    x = clip.clean.astype(np.float32) / 32768.0
    return x * (0.05 / A.active_rms(x))


@pytest.fixture(scope="module")
def room(tmp_path_factory):
    """One small room with three microphone positions (seeded; about a third of a second)."""
    rooms = A.image_source_rooms(2, 1, positions=3)
    assert len(rooms.rirs) == 3
    path = tmp_path_factory.mktemp("rooms") / "rooms.npz"
    rooms.save(path)
    return rooms, A.Rooms.load(path)


def _lag(x, y, search=400):
    """The shift of y against x that correlates best, within +-search samples."""
    c = signal.correlate(y, x, mode="full", method="fft")
    mid = len(x) - 1
    window = c[mid - search : mid + search + 1]
    return int(np.argmax(np.abs(window))) - search


def test_room_responses_carry_what_is_measured_on_them(room):
    rooms, loaded = room
    import pyroomacoustics as pra

    for rir, info in zip(rooms.rirs, rooms.info):
        assert A.RT60_RANGE[0] <= info["rt60_s"] <= A.RT60_RANGE[1]
        assert A.DISTANCE_RANGE[0] <= info["distance_m"] <= A.DISTANCE_RANGE[1]
        # The direct path sits DIRECT_MS into the response, whatever the distance.
        peak = int(np.argmax(np.abs(rir)))
        assert peak == DIRECT
        # Measured again on the stored (cut, normalised) response, the labels still hold.
        rt60 = pra.experimental.measure_rt60(rir.astype(np.float64), fs=A.RATE, decay_db=30)
        assert rt60 == pytest.approx(info["rt60_s"], rel=0.1)
        assert A._drr(rir, peak) == pytest.approx(info["drr_db"], abs=0.5)
    # In one room a farther microphone hears less direct sound against the reverberation.
    by_distance = sorted(rooms.info, key=lambda i: i["distance_m"])
    drr = [i["drr_db"] for i in by_distance]
    assert drr == sorted(drr, reverse=True) and drr[0] - drr[-1] > 3
    # Saving pads the responses to one length; loading gives them back as they were.
    for a, b in zip(rooms.rirs, loaded.rirs):
        np.testing.assert_array_equal(a, b)
    assert loaded.info == rooms.info


def test_reverberant_variant_is_labelled_from_its_room_and_stays_aligned(room, speech):
    rooms, _ = room
    rng = np.random.default_rng(5)
    x, p = A.before_codec(speech, np.zeros_like(speech), speech, rng, {"reverb"}, rooms)
    info = next(i for i in rooms.info if i["drr_db"] == p.drr_db)
    assert (p.rt60_s, p.distance_m) == (info["rt60_s"], info["distance_m"])
    quality, risk = p.labels()
    assert quality[0] == pytest.approx(A.clip01((15 - p.drr_db) / 25))
    assert quality[2:] == [0.0] * 5  # no other problem
    # The propagation delay is cut off: only the DIRECT_MS kept before the direct path remain.
    assert len(x) == A.CLIP and _lag(A._fit(speech), x) == DIRECT
    assert A.active_rms(x) == pytest.approx(10 ** (p.level_dbfs / 20), rel=1e-3)


# (codec, whether its table entry says narrow band)
CODECS = [
    (c[0], c[5])
    for c in A.CODECS
    if c[0] in ("opus12", "opus32", "mp3-32", "gsm", "g726-32", "mulaw", "telephone")
]


def _above_4k(x):
    f, p = signal.welch(x, fs=A.RATE, nperseg=512)
    return float(p[f > 4200].sum() / p.sum())


@pytest.mark.parametrize(("name", "narrow"), CODECS)
def test_batched_codec_keeps_each_clip_in_place_and_matches_its_table_entry(name, narrow, speech):
    if name != "telephone" and shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is not installed (scripts/setup-deps.sh --analysis)")
    # Three clips of different lengths and content through one encoder run.
    clips = [speech[:24000], speech[30000:62000] * 0.5, speech[50000:66000]]
    coded = A.codec_many(clips, name)
    assert [len(y) for y in coded] == [len(x) for x in clips]
    for k, (x, y) in enumerate(zip(clips, coded)):
        assert _lag(x, y) == 0, f"clip {k} shifted"
        # Its own clip, not a neighbour's, and at its own level.
        assert np.corrcoef(x, y)[0, 1] > 0.5
        assert A.active_rms(y) == pytest.approx(A.active_rms(x), rel=0.5)
        # The table's narrow-band flag is what the codec does to the spectrum.
        if narrow:
            assert _above_4k(y) < 1e-3
        else:
            assert _above_4k(y) > 0.2 * _above_4k(x)


def test_coded_variant_is_labelled_by_the_codec_table(speech):
    """degrade with only a codec: the label is the table's severity and nothing else."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is not installed (scripts/setup-deps.sh --analysis)")
    rooms = A.Rooms([], [])
    for seed in range(3):
        rng = np.random.default_rng(seed)
        y, p = A.degrade(speech, speech, speech, rng, {"codec"}, rooms)
        _, _, _, _, kbps, narrow = next(c for c in A.CODECS if c[0] == p.codec)
        quality, risk = p.labels()
        want = min(1.0, 0.3 * narrow + 0.7 * max(0.0, math.log2(48 / kbps) / math.log2(8)))
        assert quality[5] == pytest.approx(want)
        assert [q for i, q in enumerate(quality) if i not in (1, 5)] == [0.0] * 5
        assert risk >= (0 if want < 1 / 3 else 1 if want < 2 / 3 else 2)
        assert len(y) == A.CLIP and _lag(A._fit(speech), y) == 0


@pytest.mark.parametrize("kind", A.CONCEALMENT)
def test_packet_loss_reports_the_fraction_it_dropped(kind):
    x = np.sin(np.arange(A.CLIP) * 0.05).astype(np.float32) + 2.0  # never zero on its own
    y, lost = A.packet_loss(x, np.random.default_rng(1), 0.25, 20, kind)
    assert len(y) == len(x) and 0.15 < lost < 0.35
    frame = 20 * A.RATE // 1000
    if kind == "zero":
        silent = (y[: len(x) // frame * frame].reshape(-1, frame) == 0).all(axis=1)
        assert silent.mean() == pytest.approx(lost)
    elif kind == "skip":
        # The played part is shorter by what was lost; the tail is silence.
        assert np.count_nonzero(y) == pytest.approx(len(x) * (1 - lost), abs=frame)
    else:
        assert np.count_nonzero(y != x) > 0
