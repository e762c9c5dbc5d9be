import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from crashproof import MODES  # noqa: E402


@pytest.fixture(params=list(MODES))
def mode(request):
    """Each hardening table runs with assertions on and under python -O."""
    return request.param
