import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def agent_bin():
    path = os.environ.get("KORVEX_AGENT_BIN", str(ROOT / "build" / "korvex-agent"))
    assert os.access(path, os.X_OK), f"build the agent first: {path}"
    return path
