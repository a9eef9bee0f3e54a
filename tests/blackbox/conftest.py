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
    config.addinivalue_line(
        "markers", "minutes: waits for minutes, and is run first (pytest_collection_modifyitems)")


def pytest_collection_modifyitems(items):
    # The tests that wait for minutes go first: the worker that takes one waits, and the others
    # run the rest of the suite meanwhile, rather than all waiting for it at the end.
    items.sort(key=lambda item: item.get_closest_marker("minutes") is None)


@pytest.fixture(scope="session")
def agent_bin():
    path = os.environ.get("KORVEX_AGENT_BIN", str(ROOT / "build" / "korvex-agent"))
    assert os.access(path, os.X_OK), f"build the agent first: {path}"
    return path
