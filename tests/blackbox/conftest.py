import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def pytest_configure(config):
    # A rebuild there relinks the agent under the tests that run it (in a tree with uncommitted
    # changes every configure gives a new version), so scripts/test runs these apart, after the
    # parallel workers.
    config.addinivalue_line(
        "markers", "build_dir: builds in the agent's build directory (the demo, the package)")


@pytest.fixture(scope="session")
def agent_bin():
    path = os.environ.get("KORVEX_AGENT_BIN", str(ROOT / "build" / "korvex-agent"))
    assert os.access(path, os.X_OK), f"build the agent first: {path}"
    return path
