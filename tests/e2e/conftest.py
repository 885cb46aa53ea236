"""Fixtures shared by the end-to-end tests."""

import pytest

from engine_packages import report_of, run_package
from tgrx_host import fixture_engine_path

PROBE = """
    import json
    import tgrx_core
    import tgrx_test
    def run(cx):
        tgrx_core.packer.send_json(json.dumps(tgrx_test.packing_unavailable_reason()))
        return tgrx_core.RetCode.SUCCESS
    """


@pytest.fixture(scope="session")
def packing_unavailable_reason(tmp_path_factory) -> str:
    """Why an operation run with -p cannot pack, asked of the engine the way
    a started pack task asks; "" when it can."""
    run = run_package(tmp_path_factory.mktemp("probe"), PROBE, switches=("-p",), engine=fixture_engine_path())
    assert run.returncode == 0, run.stderr
    return report_of(run)


@pytest.fixture
def requires_packing(packing_unavailable_reason):
    """Skips a test of real packing while the engine cannot pack yet."""
    if packing_unavailable_reason:
        pytest.skip(f"the engine cannot pack yet: {packing_unavailable_reason}")
