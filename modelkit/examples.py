"""Small, valid models of every network and metadata variant, with seeded random weights of the
shapes each architecture's geometry asks for (see docs/decisions.md for the geometries the
format leaves open). Used by tests and as starting points for real exports."""

from __future__ import annotations

import numpy as np

from . import records as R
from .schema import Duration


class Weights:
    """Seeded source of small random tensors."""

    def __init__(self, seed: int = 0, scale: float = 0.1):
        self.rng = np.random.default_rng(seed)
        self.scale = scale

    def __call__(self, *shape: int) -> np.ndarray:
        return (self.rng.standard_normal(shape) * self.scale).astype(np.float32)

    def linear(self, out: int, inp: int, bias: bool = True) -> R.LinearParams:
        return R.LinearParams(weight=self(out, inp), bias=self(out) if bias else None)

    def conv(self, out: int, inp: int, kt: int, kf: int, bias: bool = True) -> R.LinearParams:
        return R.LinearParams(weight=self(out, inp, kt, kf), bias=self(out) if bias else None)

    def norm(self, c: int) -> R.BatchNormParams:
        return R.BatchNormParams(
            weight=1 + self(c), bias=self(c), running_mean=self(c), running_var=np.abs(1 + self(c))
        )

    def block(
        self,
        out: int,
        inp: int,
        kt: int = 1,
        kf: int = 1,
        norm: bool = True,
        separable: bool = False,
    ) -> R.Conv2dNormActParams:
        groups = int(np.gcd(inp, out)) if separable else 1
        if groups > 1:
            return R.Conv2dNormActParams(
                conv=self.conv(out, inp // groups, kt, kf, bias=False),
                pointwise=self.conv(out, out, 1, 1, bias=False),
                norm=self.norm(out) if norm else None,
            )
        return R.Conv2dNormActParams(
            conv=self.conv(out, inp, kt, kf, bias=not norm), norm=self.norm(out) if norm else None
        )

    def gru_layer(self, inp: int, hidden: int, bias: bool = True) -> R.GruLayerParams:
        return R.GruLayerParams(
            weight_ih=self(3 * hidden, inp),
            weight_hh=self(3 * hidden, hidden),
            bias_ih=self(3 * hidden) if bias else None,
            bias_hh=self(3 * hidden) if bias else None,
        )

    def gru(self, inp: int, hidden: int, layers: int, bias: bool = True) -> list:
        return [self.gru_layer(inp if i == 0 else hidden, hidden, bias) for i in range(layers)]

    def grouped(self, inp: int, out: int, groups: int) -> list:
        if inp % groups or out % groups:
            raise ValueError(f"{inp} -> {out} does not split into {groups} groups")
        return [self.linear(out // groups, inp // groups, bias=False) for _ in range(groups)]


def stft(
    sample_rate: int = 48000,
    fft_size: int = 960,
    hop_size: int = 480,
    window_size: int | None = None,
    symmetric: bool = False,
) -> R.StftConfig:
    return R.StftConfig(
        sample_rate=sample_rate,
        fft_size=fft_size,
        window_size=fft_size if window_size is None else window_size,
        window_type=R.WindowType.HANN,
        window_symmetry=R.WindowSymmetry(int(symmetric)),
        hop_size=hop_size,
    )


def vad_config(
    sensitivity: float = 6.0, minimum_speech: float = 0.0, hold: float = 0.03
) -> R.VadConfig:
    return R.VadConfig(
        sensitivity=sensitivity,
        minimum_speech_duration=Duration.of(minimum_speech),
        speech_hold_duration=Duration.of(hold),
    )


def dynamic_oa() -> R.DynamicOaConfig:
    return R.DynamicOaConfig(
        smoothing_time=Duration.of(0.05),
        minimum_speech_duration=Duration.of(0.1),
        speech_hold_duration=Duration.of(0.2),
        vad_threshold_low_clip=0.2,
        vad_threshold_max=0.8,
        max_dry_wet=0.3,
        routing_threshold=0.5,
        routing_delay=Duration.of(0.5),
    )


def enhancement(stft_config: R.StftConfig | None = None, **kw) -> R.Enhancement:
    return R.Enhancement(stft=stft_config or stft(), **kw)


def fast_enhancer(
    fft_size: int = 32,
    channels: int = 4,
    freq_stride: int = 2,
    frames: int = 3,
    encoder_stages: int = 2,
    lookahead_stages: int = 1,
    encoder_lookahead: int = 1,
    decoder_layers: int = 2,
    rnnformer_blocks: int = 1,
    rnnformer_width: int = 6,
    rnnformer_freqs: int = 4,
    rnnformer_hidden: int = 5,
    seed: int = 0,
) -> R.FastEnhancer:
    w = Weights(seed)
    c, f_enc = channels, (fft_size // 2) // freq_stride
    h3 = h5 = h7 = 3
    width, freqs = rnnformer_width, rnnformer_freqs
    stages = [
        w.block(c, c, encoder_lookahead + 1 if k < lookahead_stages else 1, h7)
        for k in range(encoder_stages)
    ]
    blocks = [
        R.RnnFormerBlockParams(
            gru=w.gru(width, width, 1),
            a=w.linear(width, width),
            b=w.linear(rnnformer_hidden, freqs),
            c=w.linear(freqs, rnnformer_hidden),
            d=w.linear(width, width),
        )
        for _ in range(rnnformer_blocks)
    ]
    layers = [
        R.DecoderLayerParams(block1=w.block(c, 2 * c), block2=w.block(c, c, 1, h5))
        for _ in range(decoder_layers)
    ]
    return R.FastEnhancer(
        fft_size=fft_size,
        channels=c,
        input_freq_kernel=h3,
        freq_stride=freq_stride,
        decoder_freq_kernel=h5,
        decoder_layers=decoder_layers,
        encoder_freq_kernel=h7,
        encoder_lookahead=encoder_lookahead,
        encoder_stages=encoder_stages,
        lookahead_stages=lookahead_stages,
        frames=frames,
        rnnformer_blocks=rnnformer_blocks,
        rnnformer_width=width,
        rnnformer_freqs=freqs,
        rnnformer_hidden=rnnformer_hidden,
        activation=R.Activation.RELU,
        encoder_count=encoder_stages,
        input_block=w.block(c, 2, 1, h3),
        encoder_stage_blocks=stages + [None] * (8 - len(stages)),
        bottleneck_linear_in=w.linear(freqs, f_enc),
        bottleneck_linear_out=w.linear(f_enc, freqs),
        bottleneck_block_in=w.block(width, c),
        bottleneck_block_out=w.block(c, width),
        rnnformer=blocks,
        decoder_count=decoder_layers,
        merge_block=w.block(c, 2 * c),
        upsample_block=R.Conv2dNormActParams(conv=w.conv(2 * freq_stride * frames, c, 1, h3)),
        decoder_layer_blocks=layers + [None] * (8 - len(layers)),
    )


def _dfn_encoder(
    w: Weights,
    c: int,
    e: int,
    d: int,
    emb: int,
    groups: int,
    layers: int,
    ikernel,
    kernel,
    separable: bool,
) -> R.DfnEncoderParams:
    return R.DfnEncoderParams(
        erb_convs=[w.block(c, 1, *ikernel, separable=separable)]
        + [w.block(c, c, *kernel, separable=separable) for _ in range(3)],
        df_convs=[
            w.block(c, 2, *ikernel, separable=separable),
            w.block(c, c, *kernel, separable=separable),
        ],
        df_linear=w.grouped(c * d // 2, c * e // 4, groups),
        gru=R.SqueezedGruParams(
            input=w.grouped(c * e // 2, emb, groups), gru=w.gru(emb, emb, layers, bias=False)
        ),
    )


def _vad_decoder(w: Weights, channels: int, kernel, emb: int, blocks: int) -> R.VadDecoderParams:
    return R.VadDecoderParams(
        first_block=w.block(channels, 1, *kernel),
        linear1=w.linear(1, emb),
        linear2=w.linear(1, channels),
        blocks=[w.block(channels, channels, *kernel) for _ in range(blocks)],
    )


def _dfn_common(
    fft_size,
    hop_size,
    erb_bands,
    df_bins,
    df_order,
    df_lookahead,
    conv_lookahead,
    input_kernel,
    kernel,
    channels,
) -> dict:
    return dict(
        fft_size=fft_size,
        hop_size=hop_size,
        erb_bands=erb_bands,
        df_bins=df_bins,
        df_order=df_order,
        df_lookahead=df_lookahead,
        conv_lookahead=conv_lookahead,
        input_kernel=list(input_kernel),
        kernel=list(kernel),
        channels=channels,
    )


def dfn(
    fft_size: int = 32,
    hop_size: int = 16,
    erb_bands: int = 8,
    df_bins: int = 4,
    df_order: int = 3,
    df_lookahead: int = 1,
    conv_lookahead: int = 0,
    channels: int = 4,
    embedding_size: int = 8,
    groups: int = 2,
    layers: int = 1,
    input_kernel=(2, 3),
    kernel=(1, 3),
    vad_head: bool = False,
    speaker: bool = False,
    separable: bool = False,
    seed: int = 0,
) -> R.Dfn:
    w = Weights(seed)
    c, e, d, k, emb = channels, erb_bands, df_bins, df_order, embedding_size
    f = fft_size // 2 + 1
    vad = (
        R.NetworkVadConfig(source=0, channels=2, kernel=[1, kernel[1]], blocks=1, lookahead=0)
        if vad_head
        else None
    )
    fusion = R.SpeakerFusionConfig(speaker_embedding_size=6, hidden_size=5) if speaker else None

    def sep(out, inp, kt=1, kf=1):
        return w.block(out, inp, kt, kf, separable=separable)

    return R.Dfn(
        **_dfn_common(
            fft_size, hop_size, e, d, k, df_lookahead, conv_lookahead, input_kernel, kernel, c
        ),
        separable=separable,
        upsample=R.UpsampleConv.PIXEL_SHUFFLE,
        embedding_size=emb,
        encoder_layers=layers,
        erb_decoder_layers=layers,
        df_decoder_layers=layers,
        groups=groups,
        erb_activation=None,
        df_activation=None,
        speaker_fusion=fusion,
        vad=vad,
        erb_filter_bank=np.abs(w(f, e)),
        encoder=_dfn_encoder(w, c, e, d, emb, groups, layers, input_kernel, kernel, separable),
        erb_decoder_gru=R.SqueezedGruParams(
            input=w.grouped(emb, emb, groups),
            gru=w.gru(emb, emb, layers, bias=False),
            output=w.grouped(emb, c * e // 4, groups),
        ),
        erb_decoder_convs=[
            sep(c, c),
            sep(c, c, *kernel),
            sep(c, c),
            sep(2 * c, c, *kernel),
            sep(c, c),
            sep(2 * c, c, *kernel),
            sep(c, c),
            sep(1, c, *kernel),
        ],
        df_decoder_gru=R.SqueezedGruParams(
            input=w.grouped(emb, emb, groups), gru=w.gru(emb, emb, layers, bias=False)
        ),
        df_decoder_conv=sep(2 * k, c),
        df_output=w.grouped(emb, 2 * k * d, groups),
        vad_decoder=_vad_decoder(w, 2, (1, kernel[1]), emb, 1) if vad_head else None,
        film=R.FilmFusionParams(linear1=w.linear(5, 6), linear2=w.linear(2 * emb, 5))
        if speaker
        else None,
        inverse_erb=np.abs(w(e, f)),
    )


def dfn_vad(
    fft_size: int = 32,
    hop_size: int = 16,
    erb_bands: int = 8,
    df_bins: int = 4,
    df_order: int = 3,
    df_lookahead: int = 1,
    channels: int = 4,
    embedding_size: int = 8,
    groups: int = 2,
    layers: int = 1,
    input_kernel=(2, 3),
    kernel=(1, 3),
    seed: int = 0,
) -> R.DfnVad:
    w = Weights(seed)
    c, e, d, emb = channels, erb_bands, df_bins, embedding_size
    head = R.DfnVadHeadConfig(channels=2, kernel=[1, kernel[1]], blocks=1)
    return R.DfnVad(
        **_dfn_common(fft_size, hop_size, e, d, df_order, df_lookahead, 0, input_kernel, kernel, c),
        separable=False,
        embedding_size=emb,
        encoder_layers=layers,
        groups=groups,
        vad=head,
        erb_filter_bank=np.abs(w(fft_size // 2 + 1, e)),
        encoder=_dfn_encoder(w, c, e, d, emb, groups, layers, input_kernel, kernel, False),
        vad_decoder=_vad_decoder(w, head.channels, head.kernel, emb, head.blocks),
    )


# B0..B4: (in, out, sub-blocks, kernel, residual)
TITANET_BLOCKS = [
    (80, 1024, 1, 3, False),
    (1024, 1024, 3, 7, True),
    (1024, 1024, 3, 11, True),
    (1024, 1024, 3, 15, True),
    (1024, 3072, 1, 1, False),
]


def titanet(bins: int = 257, width: float = 1.0, seed: int = 0) -> R.TitaNet:
    """The fixed speaker-network geometry. `width` < 1 scales every channel count down (the
    result then only loads; it does not match the runner's fixed geometry)."""
    w = Weights(seed, scale=0.02)
    ch = lambda n: max(1, int(n * width)) if n != 80 else 80  # noqa: E731
    blocks = []
    for cin, cout, subs, k, residual in TITANET_BLOCKS:
        cin, cout = ch(cin), ch(cout)
        sub = []
        for s in range(subs):
            cs = cin if s == 0 else cout
            sub.append(
                R.JasperConvBlockParams(
                    depthwise=R.LinearParams(weight=w(cs, 1, k)),
                    pointwise=R.LinearParams(weight=w(cout, cs, 1)),
                    norm=w.norm(cout),
                )
            )
        blocks.append(
            R.JasperBlockParams(
                sub_blocks=sub,
                se_reduce=w.linear(cout // 8, cout),
                se_expand=w.linear(cout, cout // 8),
                residual=R.JasperResidualParams(
                    pointwise=R.LinearParams(weight=w(cout, cin, 1)), norm=w.norm(cout)
                )
                if residual
                else None,
            )
        )
    out = ch(3072)
    return R.TitaNet(
        mel_filter_bank=np.abs(w(bins, 80)),
        blocks=blocks,
        attention_in=R.LinearParams(weight=w(128, out, 1), bias=w(128)),
        attention_norm=w.norm(128),
        attention_out=R.LinearParams(weight=w(out, 128, 1), bias=w(out)),
        pool_norm=w.norm(2 * out),
        projection=w.linear(192, 2 * out),
    )


def _head(w: Weights, inp: int, hidden: list[int], out: int):
    cfg = R.LayerConfig(
        hidden_sizes=hidden + [None] * (3 - len(hidden)),
        output_size=out,
        hidden_activation=R.Activation.RELU,
        output_activation=R.Activation.SIGMOID,
        dropout=0.1,
    )
    sizes = [inp] + hidden + [out]
    return cfg, [w.linear(b, a) for a, b in zip(sizes, sizes[1:])]


def audio_insight_crnn(seed: int = 0) -> R.AudioInsightCrnn:
    w = Weights(seed)
    base, hidden = 4, 8
    chans = [1, base, base, 2 * base, 2 * base, 4 * base, 4 * base]
    q_cfg, q_layers = _head(w, hidden, [6], 4)
    r_cfg, r_layers = _head(w, hidden, [], 3)
    return R.AudioInsightCrnn(
        sizes=[64, 32, 16, base, hidden],
        pairs=[[3, 3], [1, 1], [2, 2], [2, 2]],
        gru_sizes=[1, 4 * base, 1],
        score_count=7,
        quality_head=q_cfg,
        risk_head=r_cfg,
        stages=[
            R.ConvBnParams(conv=w.conv(chans[i + 1], chans[i], 3, 3), norm=w.norm(chans[i + 1]))
            for i in range(6)
        ],
        gru=w.gru(4 * base, hidden, 1),
        quality_layers=q_layers,
        risk_layers=r_layers,
    )


def observability_unet(seed: int = 0) -> R.ObservabilityUnet:
    w = Weights(seed)
    base, stages = 4, 2
    chans = [1] + [base * 2**i for i in range(stages)]
    q_cfg, q_layers = _head(w, chans[-1], [6], 4)
    r_cfg, r_layers = _head(w, chans[-1], [], 3)
    return R.ObservabilityUnet(
        sizes=[64, base, stages],
        kernel=[3, 3],
        attention_sizes=[8, 1, 7],
        quality_head=q_cfg,
        risk_head=r_cfg,
        stages=[
            R.UnetEncoderStageParams(
                first=R.ConvBnParams(
                    conv=w.conv(chans[i + 1], chans[i], 3, 3), norm=w.norm(chans[i + 1])
                ),
                second=R.ConvBnParams(
                    conv=w.conv(chans[i + 1], chans[i + 1], 3, 3), norm=w.norm(chans[i + 1])
                ),
            )
            for i in range(stages)
        ],
        attention=w.conv(1, chans[-1], 1, 1),
        quality_layers=q_layers,
        risk_layers=r_layers,
    )


def model(network=None, metadata=None, model_id: str = "test-model", **sizes) -> R.ModelContainer:
    return R.ModelContainer(
        id=model_id,
        persistent_bytes=sizes.get("persistent_bytes", 1 << 16),
        stack_bytes=sizes.get("stack_bytes", 1 << 16),
        heap_bytes=sizes.get("heap_bytes", 1 << 16),
        network=network if network is not None else R.Passthrough(),
        metadata=metadata if metadata is not None else enhancement(),
    )


def every_variant() -> dict[str, R.ModelContainer]:
    """One valid model per network and per metadata variant, in their natural pairings."""
    s16 = stft(16000, 32, 16)
    return {
        "passthrough-enhancement": model(R.Passthrough(), enhancement()),
        "passthrough-legacy": model(R.Passthrough(), R.LegacyEnhancement()),
        "fast-enhancer": model(
            fast_enhancer(),
            enhancement(
                s16,
                lookahead_frames=1,
                default_enhancement_level=0.8,
                enhancement_level_scale=1.0,
                vad=vad_config(),
                dynamic_oa=dynamic_oa(),
            ),
        ),
        "dfn": model(dfn(vad_head=True), enhancement(s16, lookahead_frames=1)),
        "dfn-tse": model(
            dfn(speaker=True),
            R.TseEnhancement(
                stft=s16, lookahead_frames=1, max_enrollment_frames=500, vad=vad_config()
            ),
        ),
        "dfn-vad": model(
            dfn_vad(), R.Vad(stft=s16, lookahead_frames=1, vad=vad_config(0.5, 0.1, 0.2))
        ),
        "audio-insight-crnn": model(
            audio_insight_crnn(),
            R.Analysis(
                stft=stft(16000, 512, 256),
                window_frames=300,
                min_frames=100,
                risk_weights=[0.5, 0.3, 0.2],
                streaming=R.StreamingConfig(hop_frames=50, history_frames=0),
            ),
        ),
        "observability-unet": model(
            observability_unet(),
            R.Analysis(
                stft=stft(16000, 512, 256),
                window_frames=300,
                min_frames=300,
                risk_weights=[1.0, 0.0, 0.0],
                streaming=None,
            ),
        ),
        "titanet": model(
            titanet(bins=257, width=1 / 64),
            R.Enrollment(stft=stft(16000, 512, 160, window_size=400), sizes=[3000, 50, 192, 0]),
        ),
    }
