"""Model.download, the synchronous entry. It keeps the interpreter lock for the whole download, so
the client runs in a child process while the server answers from this one."""

import inspect
import json
import os

import pytest
import zor_sdk
from download_server import fresh_downloader, server  # noqa: F401 - fixtures

import modelkit
from modelkit import examples as E

download = zor_sdk.Model.download

CLIENT = """
    import json, zor_sdk
    model_id, download_dir = json.loads({args!r})
    try:
        result = {{"path": zor_sdk.Model.download(model_id, download_dir)}}
    except zor_sdk.ModelDownloadError as e:
        result = {{"type": type(e).__name__, "message": e.message, "details": e.details,
                   "args": list(e.args)}}
    print(json.dumps(result))
"""


@pytest.fixture
def client(python_subprocess, server):
    def run(model_id, download_dir):
        args = json.dumps([model_id, os.fsdecode(download_dir)])
        result = python_subprocess(
            CLIENT.format(args=args), env={"ZOR_MODEL_BASE_URL": server.root}
        )
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    return run


def test_downloaded_model_loads(server, client, tmp_path):
    for method in (zor_sdk.Model.download, zor_sdk.Model.download_async):
        name = method.__name__
        assert str(inspect.signature(method)) == "(model_id, download_dir)", name
    data = modelkit.write_container(E.model(model_id="published-model"))
    server.publish({"enhancer.zormodel": data})
    assert client("enhancer.zormodel", tmp_path) == {"path": str(tmp_path / "enhancer.zormodel")}
    assert zor_sdk.Model.from_file(tmp_path / "enhancer.zormodel").get_id() == "published-model"


def test_failure_carries_message_and_details(server, client, tmp_path):
    server.publish({"m": b"model"})
    details = "Model `other` not found in manifest"
    assert client("other", tmp_path) == {
        "type": "ModelDownloadError",
        "message": "Model download error: " + details,
        "details": details,
        "args": ["Model download error: " + details, details],
    }


def test_undecodable_directory_name_is_replaced_in_the_path(server, client, tmp_path):
    server.publish({"m": b"model"})
    odd = os.fsdecode(os.fsencode(str(tmp_path)) + b"/caf\xe9")
    assert client("m", odd) == {"path": str(tmp_path / "caf\ufffd" / "m")}


def test_argument_conversion(tmp_path):
    with pytest.raises(TypeError, match="download_dir"):
        download("m", None)
    with pytest.raises(TypeError, match="model_id"):
        download(1, str(tmp_path))
    with pytest.raises(BaseException) as info:
        download("m", str(tmp_path) + "\0x")
    assert not isinstance(info.value, Exception)
    assert "NUL" in str(info.value)
