"""The command imports what a task needs and no more: the heavy libraries only where they are used."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import marlume_tools

# The subprocesses import the package these tests import (the source tree or the installed copy).
HOME = dict(os.environ, PYTHONPATH=os.pathsep.join(
    [str(Path(marlume_tools.__path__[0]).parent), os.environ.get("PYTHONPATH", "")]).rstrip(os.pathsep))

HEAVY = ("xarray", "pyproj", "pandas", "dask")

PROBE = """
import sys
from marlume_tools.cli import main
try:
    status = main(sys.argv[1:])
except SystemExit as done:
    status = done.code
print("LOADED", *sorted(m for m in {heavy!r} if m in sys.modules))
sys.exit(status)
"""


@pytest.mark.parametrize("arguments", [["--help"], ["run", "--help"],
                                       ["run", "--steps", "12", "--no-gif"],                  # naples, in metres
                                       ["run", "--map", "trieste", "--steps", "5", "--every", "2"]])
def test_help_and_a_plain_run_on_a_sample_map_import_neither_xarray_nor_pyproj(tmp_path, arguments):
    if arguments[0] == "run" and "--help" not in arguments:
        arguments = arguments + ["--out", str(tmp_path)]
    done = subprocess.run([sys.executable, "-c", PROBE.format(heavy=HEAVY), *arguments], capture_output=True,
                          text=True, cwd=tmp_path, timeout=120, env=HOME)
    assert done.returncode == 0, done.stderr
    loaded = [line for line in done.stdout.splitlines() if line.startswith("LOADED")][-1].split()[1:]
    assert loaded == [], loaded


def test_importing_the_package_loads_no_task_module():
    code = "import sys, marlume_tools; print(sorted(m for m in sys.modules if m.startswith('marlume_tools')))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=HOME)
    assert done.stdout.strip() == "['marlume_tools']", done.stderr


def test_the_package_names_come_on_first_use_and_ensemble_stays_the_function():
    import marlume_tools
    import marlume_tools.ensemble  # noqa: F401  (the submodule loaded first must not hide the function)
    from marlume_tools import Outputs, ensemble, run

    assert callable(ensemble) and ensemble.__name__ == "ensemble"
    assert run.__module__ == "marlume_tools.spill" and Outputs.__module__ == "marlume_tools.plan"
    with pytest.raises(AttributeError):
        marlume_tools.no_such_name
