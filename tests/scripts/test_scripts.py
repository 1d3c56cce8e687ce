"""The set-up and build scripts, in small trees of their own.

The page build runs in a tree holding the real scripts/build-page and scripts/page, a few
page sources, and a stand-in Node.js whose npm "builds" by copying one source into build/
and counting its runs, so each case shows whether the page was built again.
Run: /usr/bin/python3 -m unittest -v tests/scripts/test_scripts.py
"""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(os.environ.get("KESTRUM_ROOT", Path(__file__).resolve().parents[2]))

FAKE_NODE = """#!/bin/sh
cat "$(dirname "$0")/node-version"
"""
# Runs in ui/, as the real build does; "fail" beside it makes the build fail.
FAKE_NPM = """#!/bin/sh
bin=$(dirname "$0")
echo run >>"$bin/builds"
[ ! -e "$bin/fail" ] || exit 1
mkdir -p ../build/_app
cp src/app.html ../build/index.html
echo script >../build/_app/start.js
"""


class PageBuild(unittest.TestCase):
    def setUp(self):
        self.tree = Path(tempfile.mkdtemp(prefix="kestrum-page-build-"))
        self.addCleanup(shutil.rmtree, self.tree)
        for script in ("build-page", "page"):
            target = self.tree / "scripts" / script
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / "scripts" / script, target)
        self.bin = self.tree / "scripts/node/node_modules/.bin"
        self.write("scripts/node/package-lock.json", "node lock 1\n")
        self.write("scripts/node/node_modules/.bin/node-version", "v24.0.0\n")
        self.write("scripts/node/node_modules/.bin/node", FAKE_NODE, mode=0o755)
        self.write("scripts/node/node_modules/.bin/npm", FAKE_NPM, mode=0o755)
        self.write("ui/package.json", '{"name": "page"}\n')
        self.write("ui/package-lock.json", "page lock 1\n")
        self.write("ui/svelte.config.js", "config 1\n")
        self.write("ui/src/app.html", "<p>page 1</p>\n")
        self.write("ui/src/lib/a.ts", "export const a = 1;\n")
        self.write("ui/static/favicon.svg", "<svg/>\n")
        self.write("ui/node_modules/pkg/index.js", "installed 1\n")
        self.write("ui/.svelte-kit/generated/root.js", "generated 1\n")

    def write(self, name, text, mode=0o644):
        path = self.tree / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(mode)

    def build(self):
        """Runs the page build; answers whether the page was built, and its output."""
        log = self.bin / "builds"
        before = len(log.read_text().splitlines()) if log.exists() else 0
        run = subprocess.run([str(self.tree / "scripts/build-page")], capture_output=True, text=True,
                             env=dict(os.environ, LANG="C"), timeout=120)
        after = len(log.read_text().splitlines()) if log.exists() else 0
        return run, after > before

    def assert_built(self, expected):
        run, built = self.build()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(built, expected, run.stdout + run.stderr)

    def test_unchanged_inputs_leave_the_page_untouched(self):
        self.assert_built(True)
        index = self.tree / "build/index.html"
        stamp = index.stat().st_mtime_ns
        # Everything it skips: the installed packages and SvelteKit's generated folder.
        self.write("ui/node_modules/pkg/index.js", "installed 2\n")
        self.write("ui/.svelte-kit/generated/root.js", "generated 2\n")
        run, built = self.build()
        self.assertFalse(built)
        self.assertIn("unchanged", run.stdout)
        self.assertEqual(index.stat().st_mtime_ns, stamp)

    def test_every_input_and_output_change_builds_again(self):
        def rename(old, new):
            (self.tree / old).rename(self.tree / new)

        changes = {
            "a source edited": lambda: self.write("ui/src/lib/a.ts", "export const a = 2;\n"),
            "a source added": lambda: self.write("ui/src/lib/b.ts", "export const b = 1;\n"),
            "a source renamed": lambda: rename("ui/src/lib/b.ts", "ui/src/lib/c.ts"),
            "a source deleted": lambda: (self.tree / "ui/src/lib/c.ts").unlink(),
            "the page's lock file": lambda: self.write("ui/package-lock.json", "page lock 2\n"),
            "the configuration": lambda: self.write("ui/svelte.config.js", "config 2\n"),
            "the Node.js lock file": lambda: self.write("scripts/node/package-lock.json", "node lock 2\n"),
            "the Node.js version": lambda: self.write("scripts/node/node_modules/.bin/node-version", "v24.1.0\n"),
            "build/ edited": lambda: self.write("build/index.html", "<p>edited</p>\n"),
            "a file of build/ deleted": lambda: (self.tree / "build/_app/start.js").unlink(),
            "build/ deleted": lambda: shutil.rmtree(self.tree / "build"),
        }
        self.assert_built(True)
        for label, change in changes.items():
            with self.subTest(label):
                change()
                self.assert_built(True)
                self.assert_built(False)
        self.assertEqual((self.tree / "build/index.html").read_text(), "<p>page 1</p>\n")

    def test_a_failed_build_is_built_again(self):
        self.write("scripts/node/node_modules/.bin/fail", "")
        run, built = self.build()
        self.assertTrue(built)
        self.assertNotEqual(run.returncode, 0)
        (self.bin / "fail").unlink()
        self.assert_built(True)
        self.assert_built(False)


class SetupWithoutApt(unittest.TestCase):
    def test_says_what_the_machine_needs(self):
        # A PATH with the shell's tools but neither dpkg nor apt-get, nor npm.
        tools = Path(tempfile.mkdtemp(prefix="kestrum-no-apt-"))
        self.addCleanup(shutil.rmtree, tools)
        for tool in ("bash", "env", "sed", "sort", "grep", "uname", "id", "dirname", "cat", "cmp", "cp"):
            (tools / tool).symlink_to(shutil.which(tool))
        run = subprocess.run(["bash", str(ROOT / "scripts/setup")], capture_output=True, text=True,
                             env={"PATH": str(tools), "LANG": "C"}, timeout=60)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("installs Debian packages with apt-get, which this machine does not have", run.stderr)
        self.assertIn("It needs Debian 12 or another distribution with apt; missing: ", run.stderr)
        self.assertNotIn("command not found", run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
