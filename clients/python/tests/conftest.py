import os
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, ".."))

BIN = os.environ.get("QUOR_BIN") or os.path.join(ROOT, "build", "release", "bin")
SCENARIOS = os.path.join(ROOT, "clients", "scenarios")


def program(name: str) -> str:
    path = os.path.join(BIN, name)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: build it (cmake --build build/release) or set QUOR_BIN")
    return path


def gone(pid, seconds=6.0):
    """True once no process (not even a zombie) has this pid."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not os.path.exists(f"/proc/{pid}"):
            return True
        time.sleep(0.02)
    return False


@pytest.fixture
def sim():
    return program("quor-ai-helper-sim")


@pytest.fixture
def scenario_file(tmp_path):
    """Writes a scenario for one test; returns (scenario path, transcript path)."""
    def write(text: str):
        path = tmp_path / "scenario.json"
        path.write_text(text, encoding="utf-8")
        return str(path), str(tmp_path / "transcript.jsonl")
    return write
