"""The VAD peers, each as probabilities (or decisions) per frame of a 16 kHz signal: Silero VAD
(its ONNX model from the `silero-vad` package, in onnxruntime with one thread) and WebRTC VAD
(`webrtcvad-wheels`)."""

from __future__ import annotations

import os

import numpy as np


class SileroVad:
    """Silero VAD's streaming ONNX model: 512 new samples at 16 kHz per call, with the 64 samples
    before them as context and its recurrent state carried over, as its own wrapper does."""

    rate, frame, context = 16000, 512, 64

    def __init__(self) -> None:
        import onnxruntime
        import silero_vad

        opts = onnxruntime.SessionOptions()
        opts.inter_op_num_threads = 1
        opts.intra_op_num_threads = 1
        path = os.path.join(os.path.dirname(silero_vad.__file__), "data", "silero_vad.onnx")
        self.session = onnxruntime.InferenceSession(
            path, sess_options=opts, providers=["CPUExecutionProvider"]
        )
        self.sr = np.array(self.rate, np.int64)

    def probabilities(self, x: np.ndarray) -> np.ndarray:
        """One probability per 512-sample frame (the last partial frame zero-padded)."""
        n = -(-len(x) // self.frame)
        padded = np.zeros(n * self.frame + self.context, np.float32)
        padded[self.context : self.context + len(x)] = x
        state = np.zeros((2, 1, 128), np.float32)
        out = np.empty(n, np.float32)
        run = self.session.run
        for i in range(n):
            chunk = padded[None, i * self.frame : i * self.frame + self.frame + self.context]
            p, state = run(None, {"input": chunk, "state": state, "sr": self.sr})
            out[i] = p[0, 0]
        return out


class WebRtcVad:
    """WebRTC VAD at one aggressiveness mode (0..3): a decision per 10, 20 or 30 ms frame of
    16-bit samples."""

    rate = 16000

    def __init__(self, mode: int, frame_ms: int = 10) -> None:
        import webrtcvad

        self.vad = webrtcvad.Vad(mode)
        self.frame = self.rate * frame_ms // 1000

    def decisions(self, x: np.ndarray) -> np.ndarray:
        pcm = (np.clip(x, -1.0, 32767 / 32768) * 32768).astype("<i2")
        n = len(pcm) // self.frame
        return np.array(
            [
                self.vad.is_speech(pcm[i * self.frame : (i + 1) * self.frame].tobytes(), self.rate)
                for i in range(n)
            ],
            np.float32,
        )
