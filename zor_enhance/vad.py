"""Speech segments of whole signals and files, from `zor_sdk.Vad` and the bundled detector.

    from zor_enhance import speech_timestamps
    segments = speech_timestamps(audio, 16000, return_seconds=True)
    # [{'start': 0.512, 'end': 2.304}, ...]

The decisions are the engine's (threshold, minimum speech, hold): they say where there is speech.
A segment starts at the first hop of the run above the threshold that made the decision rise and
ends at the last hop above the threshold before it fell (less the model's hangover), so the hold
bridges pauses without lengthening segments. Each boundary is then refined: a start moves back
over the hops where the probability had already begun to rise, and both move to the signal's
energy edge when there is a clear one close by (speech in silence or steady noise).
"""

from __future__ import annotations

import contextlib
import importlib.resources
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path

import numpy as np

DEFAULT_VAD_MODEL = "dfn-vad-small.zormodel"
# Detectors of modelkit.train_vad (this id, the bundled one among them) were trained on labels
# that stay on for this long after the speech energy ends, so their probabilities do too;
# segment ends are moved back by it.
TRAINED_VAD_ID = "dfn-vad-small-mixed"
TRAINED_VAD_HANGOVER = 0.08


@contextlib.contextmanager
def default_vad_model_path() -> Iterator[Path]:
    """A file system path of the bundled voice-activity model, valid inside the `with` block."""
    with importlib.resources.as_file(
        importlib.resources.files(__package__) / "models" / DEFAULT_VAD_MODEL
    ) as path:
        yield path


def load_default_vad_model():
    """load_default_vad_model()
    --

    The bundled voice-activity model as a `zor_sdk.Model`, for `zor_sdk.Vad`. Its decision
    defaults (Sensitivity, SpeechHoldDuration, MinimumSpeechDuration) were tuned on validation
    mixtures.
    """
    import zor_sdk

    with default_vad_model_path() as path:
        return zor_sdk.Model.from_file(path)


def _non_negative(name: str, value: float | None) -> float | None:
    if value is None:
        return None
    value = float(value)
    if not value >= 0.0:
        raise ValueError(f"{name} must be a number of seconds >= 0, got {value!r}")
    return value


_IDLE: dict[tuple[int, int], list] = {}
_DEFAULT: list = []


def _new_vad(model, rate: int, block: int):
    import zor_sdk

    vad = zor_sdk.Vad(model, zor_sdk.ProcessorConfig(rate, block))
    ctx = vad.get_context()
    return (
        vad,
        {
            p: ctx.get_parameter(p)
            for p in (
                zor_sdk.VadParameter.Sensitivity,
                zor_sdk.VadParameter.MinimumSpeechDuration,
                zor_sdk.VadParameter.SpeechHoldDuration,
            )
        },
        model,
    )


# Boundary refinement. The decision and its threshold find the speech; where a segment starts
# and ends is then read from the probability's rise and the signal's energy around it, since a
# weak first consonant keeps the probability under the threshold for a few hops after the
# speech has begun.
_ONSET_LEVEL = 0.15  # a start moves back over hops whose probability is above this level
_BACKTRACK_SECONDS = 0.2  # by at most this much (each of the probability and the energy steps)
_END_SEARCH_SECONDS = 0.1  # an end moves to the energy's edge within this much either way
_FLOOR_SECONDS = 0.5  # the noise floor is the quietest hop of this stretch
_ENERGY_MARGIN_DB = 10.0  # an edge is a step from under to over floor + margin ...
_ENERGY_RANGE_DB = 35.0  # ... and within this range of the segment's loudest hop (the labels')


class SpeechSegmenter:
    """SpeechSegmenter(sample_rate, model=None, *, threshold=None, min_speech_duration=None, hold=None, min_silence_duration=0.0, speech_pad=0.0, hangover=None)
    --

    Streaming segmentation: `feed` blocks of mono samples of any length, collect the segments it
    returns as they close, then `finish` for the rest. Segments are (start, end) sample indices
    at `sample_rate`, end exclusive. `threshold`, `min_speech_duration` and `hold` (seconds) set
    the detector's Sensitivity, MinimumSpeechDuration and SpeechHoldDuration; None keeps the
    model's defaults. Segments closer than `min_silence_duration` are merged, then widened by
    `speech_pad` on each side. `hangover` is how long the model keeps reporting speech after it
    ends (moved back from each end); None means 0.08 s for models of our VAD training (the
    bundled one among them), else 0. Edges are then moved to where the probability began to
    rise and to a clear energy edge nearby, so they mark the speech, not the decision's change.
    """

    def __init__(
        self,
        sample_rate: int,
        model=None,
        *,
        threshold: float | None = None,
        min_speech_duration: float | None = None,
        hold: float | None = None,
        min_silence_duration: float = 0.0,
        speech_pad: float = 0.0,
        hangover: float | None = None,
    ) -> None:
        import zor_sdk

        if (
            isinstance(sample_rate, bool)
            or not isinstance(sample_rate, (int, np.integer))
            or sample_rate <= 0
        ):
            raise ValueError(f"sample_rate must be a positive integer, got {sample_rate!r}")
        self.rate = int(sample_rate)
        if model is None:
            if not _DEFAULT:
                _DEFAULT.append(load_default_vad_model())
            model = _DEFAULT[0]
        if hangover is None:
            hangover = TRAINED_VAD_HANGOVER if model.get_id() == TRAINED_VAD_ID else 0.0
        self.model = model
        self.block = model.get_optimal_block_size(self.rate)
        self._key = (id(model), self.rate)
        # Dropping the last detector of a process ends its telemetry session, which waits for
        # the final usage report (seconds); idle detectors are kept and reused instead.
        idle = _IDLE.get(self._key)
        self.vad, defaults, _ = idle.pop() if idle else _new_vad(model, self.rate, self.block)
        self._defaults = defaults
        ctx = self.context = self.vad.get_context()
        ctx.reset()
        P = zor_sdk.VadParameter
        for parameter, value in (
            (P.Sensitivity, threshold),
            (P.MinimumSpeechDuration, min_speech_duration),
            (P.SpeechHoldDuration, hold),
        ):
            ctx.set_parameter(parameter, defaults[parameter] if value is None else value)
        self.threshold = ctx.get_parameter(P.Sensitivity)
        self.delay = ctx.get_prediction_delay()
        self.min_silence = round(
            _non_negative("min_silence_duration", min_silence_duration) * self.rate
        )
        self.pad = round(_non_negative("speech_pad", speech_pad) * self.rate)
        self.hangover = round((_non_negative("hangover", hangover) or 0.0) * self.rate)
        hops = lambda seconds: max(1, round(seconds * self.rate / self.block))  # noqa: E731
        self._back = hops(_BACKTRACK_SECONDS)
        self._end_search = hops(_END_SEARCH_SECONDS)
        self._floor_hops = hops(_FLOOR_SECONDS)
        # the last hops' probabilities and energies (dB): enough for a start's backtracking and
        # its floor behind the minimum speech, and for an end's search and floor behind the hold
        minimum = hops(ctx.get_parameter(P.MinimumSpeechDuration))
        held = hops(ctx.get_parameter(P.SpeechHoldDuration))
        self._ring = 2 * self._back + self._floor_hops + minimum + held + 2 * self._end_search
        self._ring += -(-self.hangover // self.block) + 4
        self._p = np.zeros(self._ring, np.float32)
        self._db = np.zeros(self._ring, np.float64)
        self._pending = np.zeros(self.block, np.float32)
        self._filled = 0
        self._hops = 0  # blocks processed
        self._samples = 0  # input samples fed
        self._speech = False
        self._run_start = None  # first hop of the current run above the threshold
        self._last_above = None
        self._open = None  # the open segment: its start and the energies around it
        self._peak = -np.inf  # loudest hop of the open segment, dB
        self._prev_end = 0  # the last closed segment's end: no start moves before it
        self._closed: list[tuple[int, int]] = []  # raw segments not yet handed out
        self._finished = False

    # A hop's probability describes the audio `delay` samples before the end of its block: the
    # centre of the analysis window, which reaches a block to either side. Boundaries are put at
    # the centres of the first and last hops above the threshold, then refined.
    def _time(self, hop: int) -> int:
        return (hop + 1) * self.block - self.delay

    def _seen(self, hop: int) -> bool:
        return 0 <= hop < self._hops and hop > self._hops - 1 - self._ring

    def _energies(self, first: int, last: int) -> dict[int, float]:
        return {k: float(self._db[k % self._ring]) for k in range(first, last + 1) if self._seen(k)}

    def _step(self, block: np.ndarray) -> None:
        self.vad.process(block)
        p = self.context.raw_vad_probability()
        decided = self.context.is_speech_detected()
        hop = self._hops
        self._p[hop % self._ring] = p
        self._db[hop % self._ring] = 10 * np.log10(float(np.dot(block, block)) / len(block) + 1e-20)
        self._hops += 1
        above = p > self.threshold
        if above:
            if self._run_start is None:
                self._run_start = hop
        else:
            self._run_start = None
        if decided and not self._speech:
            self._begin(self._run_start if self._run_start is not None else hop, hop)
            self._last_above = hop if above else None
        if self._open is not None:
            self._peak = max(self._peak, float(self._db[hop % self._ring]))
        if decided and above:
            self._last_above = hop
        if self._speech and not decided:
            self._close()
        self._speech = decided

    def _begin(self, first: int, now: int) -> None:
        """Opens a segment at the run above the threshold that starts at hop `first`, moved back
        over the hops before it whose probability had already begun to rise."""
        floor_hop = -(-(self._prev_end + self.delay) // self.block) - 1  # hops after the last end
        k = first
        while (
            k - 1 > floor_hop
            and first - (k - 1) <= self._back
            and self._seen(k - 1)
            and self._p[(k - 1) % self._ring] > _ONSET_LEVEL
        ):
            k -= 1
        # the energies the start's refinement needs, kept now: a long segment overwrites them
        block = self._time(k) // self.block
        around = self._energies(block - self._back - self._floor_hops, now)
        self._open = (self._time(k), now, around)
        self._peak = max(
            around.get(j, -np.inf) for j in range(self._time(k) // self.block, now + 1)
        )

    def _loud(self, db: float, floor: float) -> bool:
        return db > max(floor + _ENERGY_MARGIN_DB, self._peak - _ENERGY_RANGE_DB)

    def _refine_start(self, start: int, decided: int, energies: dict[int, float]) -> int:
        """The start of the energy's rise nearest `start`: back over loud blocks, or forward to
        the first loud one before the decision; unchanged without a clear edge."""
        b = self.block
        j = max(start, 0) // b
        before = [energies[i] for i in range(j - self._back - self._floor_hops, j) if i in energies]
        if len(before) < self._back:
            return start  # too little before it to know the floor
        floor = min(before)
        if self._loud(energies.get(j, -np.inf), floor):
            i = j
            while (i - 1) * b >= self._prev_end and self._loud(energies.get(i - 1, -np.inf), floor):
                i -= 1
                if j - i >= self._back:
                    return start  # loud all the way back: no edge to go by
            return i * b
        for i in range(j + 1, min(decided, j + self._back) + 1):
            if self._loud(energies.get(i, -np.inf), floor):
                return i * b
        return start

    def _refine_end(self, end: int, start: int) -> int:
        """The end of the energy's fall nearest `end` within _END_SEARCH_SECONDS."""
        b = self.block
        j = (end - 1) // b
        recent = self._energies(self._hops - self._floor_hops, self._hops - 1)
        energies = self._energies(j - self._end_search, j + self._end_search)
        if len(recent) < self._end_search or j not in energies:
            return end
        floor = min(recent.values())
        if self._loud(energies[j], floor):
            i = j
            while (
                i + 1 in energies
                and i + 1 - j <= self._end_search
                and self._loud(energies[i + 1], floor)
            ):
                i += 1
            return (i + 1) * b if i + 1 - j <= self._end_search else end
        for i in range(j - 1, j - self._end_search - 1, -1):
            if i * b <= start or i not in energies:
                break
            if self._loud(energies[i], floor):
                return (i + 1) * b
        return end

    def _close(self) -> None:
        if self._open is None:
            return
        start, decided, energies = self._open
        last = self._last_above
        end = (self._time(last) if last is not None else start) - self.hangover
        self._open = None
        self._last_above = None
        # a run above the threshold no longer than the model's own hangover holds no speech
        if end <= start:
            return
        start = self._refine_start(start, decided, energies)
        end = max(self._refine_end(end, start), start + 1)
        self._closed.append((start, end))
        self._prev_end = end

    def feed(self, samples) -> list[tuple[int, int]]:
        """feed(samples) -> segments closed by these samples
        --
        """
        if self._finished:
            raise RuntimeError("the segmenter has finished; make a new one for another signal")
        x = np.asarray(samples, np.float32)
        if x.ndim != 1:
            raise ValueError(f"expected mono samples (one dimension), got shape {x.shape}")
        self._samples += len(x)
        pos = 0
        while pos < len(x):
            take = min(self.block - self._filled, len(x) - pos)
            self._pending[self._filled : self._filled + take] = x[pos : pos + take]
            self._filled += take
            pos += take
            if self._filled == self.block:
                self._step(self._pending)
                self._filled = 0
        return self._release(final=False)

    def finish(self) -> list[tuple[int, int]]:
        """finish() -> the remaining segments
        --

        Pushes the last samples through the detector's delay and closes an open segment at the
        end of the signal.
        """
        if not self._finished:
            total = self._samples
            self._pending[self._filled :] = 0.0
            if self._filled:
                self._step(self._pending)
                self._filled = 0
            while (self._hops * self.block) - self.delay < total + self.block:
                self._step(np.zeros(self.block, np.float32))
            self._close()
            self._finished = True
            # the model goes with it, so its id cannot be reused by another model meanwhile
            _IDLE.setdefault(self._key, []).append((self.vad, self._defaults, self.model))
            self.vad = None
        return self._release(final=True)

    def _release(self, final: bool) -> list[tuple[int, int]]:
        """Merges, pads and clips the closed segments; holds back the last one while a later
        segment could still merge with it."""
        total = self._samples
        out: list[tuple[int, int]] = []
        keep: list[tuple[int, int]] = []
        merged: list[list[int]] = []
        for start, end in self._closed:
            start, end = max(start, 0), min(end, total) if final else end
            if merged and start - merged[-1][1] < self.min_silence:
                merged[-1][1] = max(merged[-1][1], end)
            else:
                merged.append([start, end])
        if not final and merged:
            # where the next segment could start at the earliest: the run above the threshold
            # under way, or the next hop
            horizon = self._time(self._run_start if self._run_start is not None else self._hops)
            horizon -= 2 * self._back * self.block  # how far a start may move back
            if self._speech or horizon - merged[-1][1] < self.min_silence + 2 * self.pad:
                keep.append(tuple(merged.pop()))
        padded = [[max(s - self.pad, 0), e + self.pad] for s, e in merged]
        for seg in padded:
            if out and seg[0] <= out[-1][1]:
                out[-1] = (out[-1][0], max(out[-1][1], seg[1]))
            else:
                out.append((seg[0], seg[1]))
        if final:
            out = [(s, min(e, total)) for s, e in out if min(e, total) > s]
        self._closed = keep
        return out


def speech_timestamps(
    audio,
    sample_rate: int,
    model=None,
    *,
    threshold: float | None = None,
    min_speech_duration: float | None = None,
    hold: float | None = None,
    min_silence_duration: float = 0.0,
    speech_pad: float = 0.0,
    hangover: float | None = None,
    return_seconds: bool = False,
    progress: Callable[[float], None] | None = None,
) -> list[dict]:
    """speech_timestamps(audio, sample_rate, model=None, *, threshold=None, min_speech_duration=None, hold=None, min_silence_duration=0.0, speech_pad=0.0, hangover=None, return_seconds=False, progress=None)
    --

    Speech segments of a mono signal at any sample rate, as a list of {"start": ..., "end": ...}
    in samples (end exclusive) or, with `return_seconds`, in seconds (rounded to 1 ms). `model`
    is a `zor_sdk.Model` of a voice-activity model, by default the bundled one; the other
    arguments are those of `SpeechSegmenter`. `progress`, when given, is called with the seconds
    done after each stretch of about a second of audio.
    """
    x = np.asarray(audio)
    if x.ndim == 2 and 1 in x.shape:
        x = x.reshape(-1)
    if x.ndim != 1:
        raise ValueError(f"expected a mono signal (one dimension), got shape {x.shape}")
    if not np.issubdtype(x.dtype, np.floating):
        raise TypeError(f"expected float samples in [-1, 1], got dtype {x.dtype}")
    seg = SpeechSegmenter(
        sample_rate,
        model,
        threshold=threshold,
        min_speech_duration=min_speech_duration,
        hold=hold,
        min_silence_duration=min_silence_duration,
        speech_pad=speech_pad,
        hangover=hangover,
    )
    found: list[tuple[int, int]] = []
    step = max(seg.block, (seg.rate // seg.block) * seg.block)
    for start in range(0, len(x), step):
        found += seg.feed(x[start : start + step])
        if progress is not None:
            progress(min(start + step, len(x)) / seg.rate)
    found += seg.finish()
    return [_as_dict(s, e, seg.rate, return_seconds) for s, e in found]


def _as_dict(start: int, end: int, rate: int, seconds: bool) -> dict:
    if seconds:
        return {"start": round(start / rate, 3), "end": round(end / rate, 3)}
    return {"start": int(start), "end": int(end)}


def segments_of_blocks(
    blocks: Iterable[np.ndarray], sample_rate: int, model=None, **options
) -> Iterator[tuple[int, int]]:
    """Segments of a signal given as consecutive mono blocks, yielded as soon as they close."""
    seg = SpeechSegmenter(sample_rate, model, **options)
    for block in blocks:
        yield from seg.feed(block)
    yield from seg.finish()
