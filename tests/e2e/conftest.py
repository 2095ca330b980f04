import os
from pathlib import Path

import pytest

from sandbox import Sandbox

SOURCE_DIR = Path(os.environ.get("ZM_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("ZM_BUILD_DIR", SOURCE_DIR / "build"))
FIXTURES = Path(os.environ.get("ZM_FIXTURES", SOURCE_DIR.parent / "shared" / "fixtures"))


# Cases that read the public third-party fixtures carry this mark: without the
# directory they are reported as skipped with the reason; everything else runs.
needs_fixtures = pytest.mark.skipif(not FIXTURES.is_dir(), reason=f"public fixtures not found at {FIXTURES}")


def build_path(*parts) -> Path:
    return BUILD_DIR.joinpath(*parts)


@pytest.fixture
def sandbox(tmp_path):
    sb = Sandbox(tmp_path / "sandbox")
    try:
        yield sb
    finally:
        sb.close()


@pytest.fixture(scope="session")
def zmcli() -> Path:
    path = build_path("cli", "zmcli")
    if not path.exists():
        pytest.fail(f"zmcli not built at {path}")
    return path


@pytest.fixture(scope="session")
def fixtures() -> Path:
    return FIXTURES
