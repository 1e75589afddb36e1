"""The broker client against quor-keychain: refused cleanly when the broker
will not serve this interpreter, and every operation through a signed
interpreter in a private keyring."""

import json
import os
import shutil
import subprocess
import time

import pytest

import quor
from conftest import HERE, ROOT, gone, program

SERVICE = "com.example.notes.sync"


@pytest.fixture(scope="module")
def signing(tmp_path_factory):
    """A throwaway certificate, and a copy of the broker signed with it."""
    folder = tmp_path_factory.mktemp("signing")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=Quor Client Test Signer",
                    "-keyout", str(folder / "signer.key"), "-out", str(folder / "signer.pem")],
                   check=True, capture_output=True)
    broker = folder / "quor-keychain"
    shutil.copy(program("quor-keychain"), broker)
    sign(folder, broker, "org.quor.keychain")
    return folder


def sign(folder, path, identifier):
    subprocess.run([program("quor-codesign"), "sign", "--identifier", identifier, "--cert",
                    str(folder / "signer.pem"), "--key", str(folder / "signer.key"), str(path)],
                   check=True, capture_output=True)


def test_an_unsigned_broker_refuses_and_is_reaped():
    with pytest.raises(quor.KeychainRefused) as caught:
        quor.Keychain(program("quor-keychain"))
    assert caught.value.status == 1
    assert isinstance(caught.value, quor.KeychainError)


def test_a_signed_broker_refuses_an_unsigned_interpreter(signing):
    started = time.monotonic()
    with pytest.raises(quor.KeychainRefused) as caught:
        quor.Keychain(str(signing / "quor-keychain"))
    assert caught.value.status == 2
    assert time.monotonic() - started < 10


def test_fields_are_checked_before_the_broker_is_asked():
    from quor.keychain import _text_field, _value_field, MAX_FIELD_BYTES
    with pytest.raises(ValueError, match="lone surrogate"):
        _text_field("service", "com.example.notes.\udc00")
    with pytest.raises(ValueError, match="at most"):
        _value_field(b"x" * (MAX_FIELD_BYTES + 1))
    with pytest.raises(TypeError):
        _value_field(12)
    assert _value_field("é") == "é".encode()


SIGNED_HOST = """
import json, sys
sys.path.insert(0, {lib!r})
import quor
results = []
def record(name, call):
    try:
        value = call()
        results.append([name, "ok", value.decode("latin-1") if isinstance(value, bytes) else value])
    except (quor.KeychainError, ValueError) as error:
        results.append([name, type(error).__name__, getattr(error, "status", None)])
with quor.Keychain({broker!r}) as keychain:
    service = {service!r}
    record("store", lambda: keychain.store(service, "alice", b"hunter2"))
    record("read", lambda: keychain.read(service, "alice"))
    record("store again", lambda: keychain.store(service, "alice", b"correct\\x00horse"))
    record("read again", lambda: keychain.read(service, "alice"))
    record("read missing", lambda: keychain.read(service, "nobody"))
    record("add", lambda: keychain.add(service, "bob", "s3cret"))
    record("add twice", lambda: keychain.add(service, "bob", b"again"))
    record("read bob", lambda: keychain.read(service, "bob"))
    record("outside", lambda: keychain.read("org.example.other.sync", "alice"))
    record("no dot", lambda: keychain.read("com.example.notes", "alice"))
    record("surrogate", lambda: keychain.read(service + "\\udc00", "alice"))
    record("delete", lambda: keychain.delete(service, "alice"))
    record("delete again", lambda: keychain.delete(service, "alice"))
    record("read deleted", lambda: keychain.read(service, "alice"))
    record("delete bob", lambda: keychain.delete(service, "bob"))
    print(json.dumps(results), flush=True)
    print(keychain.pid, flush=True)
    # A broker that dies mid-session: the next request says so, it does not hang.
    import os, signal
    os.kill(keychain.pid, signal.SIGKILL)
    try:
        keychain.read(service, "alice")
    except quor.KeychainClosed:
        print("closed", flush=True)
"""


def system_python():
    """The system's own interpreter file: every library it maps is system code."""
    for candidate in ("/usr/bin/python3",):
        real = os.path.realpath(candidate)
        if os.path.isfile(real) and os.stat(real).st_uid == 0:
            return real
    pytest.fail("no system Python (/usr/bin/python3) to sign")


def test_a_signed_interpreter_reads_adds_stores_and_deletes(signing, tmp_path):
    interpreter = tmp_path / "notes-python"
    shutil.copy(system_python(), interpreter)
    sign(signing, interpreter, "com.example.notes")
    script = tmp_path / "host.py"
    script.write_text(SIGNED_HOST.format(lib=os.path.join(HERE, ".."), broker=str(signing / "quor-keychain"),
                                         service=SERVICE))
    command = [str(interpreter), "-S", "-s", str(script)]
    if os.environ.get("QUOR_PRIVATE_KEYRING_INNER") != "1":
        command = [os.path.join(ROOT, "tests", "support", "with_private_keyring.sh")] + command
    result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                            env={k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_"))})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert json.loads(lines[0]) == [
        ["store", "ok", None],
        ["read", "ok", "hunter2"],
        ["store again", "ok", None],
        ["read again", "ok", "correct\x00horse"],
        ["read missing", "ok", None],
        ["add", "ok", None],
        ["add twice", "DuplicateItem", -25299],
        ["read bob", "ok", "s3cret"],
        ["outside", "OutsideNamespace", 3],
        ["no dot", "OutsideNamespace", 3],
        ["surrogate", "ValueError", None],
        ["delete", "ok", True],
        ["delete again", "ok", False],
        ["read deleted", "ok", None],
        ["delete bob", "ok", True],
    ]
    assert lines[2] == "closed"
    assert gone(int(lines[1]), 5.0)
