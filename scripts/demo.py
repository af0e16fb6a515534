"""The main job of zor_sdk, run by `make demo`."""

import zor_sdk


def main() -> None:
    print(f"zor_sdk core library {zor_sdk.get_sdk_version()}")
    print(f"compatible model format version {zor_sdk.get_compatible_model_version()}")


if __name__ == "__main__":
    main()
