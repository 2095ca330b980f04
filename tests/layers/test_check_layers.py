"""scripts/check-layers on small trees: what it reports, with which lines."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / 'scripts' / 'check-layers'

LAYERS = """# floor  folder  library  entry header
low      low      zm_low
mid      mid      zm_mid   mid/api.h
top      top      zm_top
"""

# A clean base every case starts from: each floor includes only downwards,
# the top reaches mid through its entry header.
CLEAN = {
    'low/util.h': '#pragma once\n',
    'low/util.cpp': '#include "low/util.h"\n',
    'mid/api.h': '#pragma once\n#include "mid/impl.h"\n',
    'mid/impl.h': '#pragma once\n#include "low/util.h"\n',
    'mid/impl.cpp': '#include "mid/impl.h"\n#include "low/util.h"\n',
    'top/main.cpp': '#include "mid/api.h"\n#include "low/util.h"\n#include <cstdio>\n',
}


def run(tmp_path, extra):
    (tmp_path / 'cmake').mkdir()
    (tmp_path / 'cmake' / 'layers.txt').write_text(LAYERS)
    for name, text in {**CLEAN, **extra}.items():
        p = tmp_path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    r = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    return r.returncode, r.stdout


def test_clean_tree_passes(tmp_path):
    rc, out = run(tmp_path, {})
    assert rc == 0, out
    assert 'every include points down' in out


@pytest.mark.parametrize('files, expected', [
    # An upward include, on its own line: named with file, line and both floors.
    ({'low/bad.cpp': '#include "low/util.h"\n\n#include "mid/api.h"\n'},
     ['low/bad.cpp:3: includes "mid/api.h": floor low includes floor mid, which is above it']),
    # Two files of one module including each other (header and source count as one unit).
    ({'mid/a.h': '#pragma once\n', 'mid/a.cpp': '#include "mid/a.h"\n#include "mid/b.h"\n',
      'mid/b.h': '#pragma once\n', 'mid/b.cpp': '#include "mid/b.h"\n#include "mid/a.h"\n'},
     ['mid/a.cpp:2: includes "mid/b.h": closes a cycle between the files mid/a, mid/b',
      'mid/b.cpp:2: includes "mid/a.h": closes a cycle between the files mid/a, mid/b']),
    # A circle through three files is reported on each of its includes.
    ({'mid/x.h': '#include "mid/y.h"\n', 'mid/y.h': '#include "mid/z.h"\n', 'mid/z.h': '#include "mid/x.h"\n'},
     ['mid/x.h:1:', 'mid/y.h:1:', 'mid/z.h:1:']),
    # Modules of one floor in a circle.
    ({'low/p/one.h': '#include "low/q/two.h"\n', 'low/q/two.cpp': '\n#include "low/p/one.h"\n'},
     ['low/p/one.h:1: includes "low/q/two.h": closes a cycle between the modules low/p, low/q',
      'low/q/two.cpp:2: includes "low/p/one.h": closes a cycle between the modules low/p, low/q']),
    # A floor with an entry header is reached only through it.
    ({'top/peek.cpp': '#include "mid/impl.h"\n'},
     ['top/peek.cpp:1: includes "mid/impl.h": floor top reaches floor mid only through "mid/api.h"']),
])
def test_faults_are_reported_with_their_lines(tmp_path, files, expected):
    rc, out = run(tmp_path, files)
    assert rc == 1, out
    for line in expected:
        assert line in out, f'{line!r} missing from:\n{out}'
    # Nothing of the clean part is blamed.
    assert 'top/main.cpp' not in out and 'mid/impl.cpp' not in out


def test_both_faults_in_one_tree(tmp_path):
    rc, out = run(tmp_path, {
        'low/up.h': '#pragma once\n#include "top/x.h"\n',
        'top/x.h': '#pragma once\n',
        'mid/c.h': '#include "mid/d.h"\n', 'mid/d.h': '#include "mid/c.h"\n',
    })
    assert rc == 1
    problems = [l for l in out.splitlines() if l]
    assert problems == [
        'low/up.h:2: includes "top/x.h": floor low includes floor top, which is above it',
        'mid/c.h:1: includes "mid/d.h": closes a cycle between the files mid/c, mid/d (floor mid to floor mid)',
        'mid/d.h:1: includes "mid/c.h": closes a cycle between the files mid/c, mid/d (floor mid to floor mid)',
    ], out


def test_files_outside_the_floors_are_not_read(tmp_path):
    # Tests and tools may include anything.
    rc, out = run(tmp_path, {'tests/t.cpp': '#include "top/main.cpp"\n#include "mid/impl.h"\n'})
    assert rc == 0, out
