#!/usr/bin/env python3
"""The macOS launch daemon description, uninstall script and installer
package, checked on any system: the property list as launchd reads it, the
uninstall script's dry run, which must name every step in order and change
nothing, and the files and scripts that scripts/package-macos.sh lays out
for pkgbuild (pkgbuild itself runs on a Mac only)."""

import os
import plistlib
import re
import shlex
import stat
import subprocess
import tempfile
import unittest

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MACOS = os.path.join(SRC, "packaging", "macos")
LABEL = "com.rovovorirozivar.print-service"
PLIST = os.path.join(MACOS, LABEL + ".plist")
UNINSTALL = os.path.join(MACOS, "uninstall.sh")
POSTINSTALL = os.path.join(MACOS, "postinstall")
PACKAGE = os.path.join(SRC, "scripts", "package-macos.sh")
# Where the installer package puts the uninstall script.
INSTALLED_UNINSTALL = "/usr/local/share/rovovorirozivar/uninstall.sh"


def mac_data_dir():
    """The program's own macOS data directory, as its platform layer has it."""
    with open(os.path.join(SRC, "internal", "base", "platform.cpp"), encoding="utf-8") as f:
        text = f.read()
    # The __APPLE__ branch that names it.
    m = re.search(r'#if defined\(__APPLE__\)\n(?:(?!#else)[^\n]*\n)*?[^\n]*kDefaultDataDir = "([^"]+)"', text)
    return m.group(1)


class LaunchDaemon(unittest.TestCase):
    def setUp(self):
        with open(PLIST, "rb") as f:
            self.job = plistlib.load(f)

    def test_keys(self):
        job = self.job
        self.assertEqual(job["Label"], LABEL, "the label must match the file name launchd is given")
        args = job["ProgramArguments"]
        self.assertEqual(len(args), 2, args)
        self.assertTrue(os.path.isabs(args[0]), args)
        self.assertEqual(os.path.basename(args[0]), "print-service")
        self.assertEqual(args[1], "-daemon")
        self.assertIs(job["RunAtLoad"], True)
        self.assertIs(job["KeepAlive"], True)
        # The service's own stop takes up to 30 s; launchd must not kill it sooner.
        self.assertGreaterEqual(job["ExitTimeOut"], 30)

    def test_never_throttled(self):
        # A person waits for every job: Background (and Standard) let macOS
        # throttle the process's CPU and disk.
        self.assertEqual(self.job["ProcessType"], "Interactive")

    def test_no_machine_wide_file_limits(self):
        # In a system-wide daemon NumberOfFiles sets kern.maxfiles or
        # kern.maxfilesperproc for the whole machine too (launchd.plist(5));
        # the service raises its own soft limit at start instead.
        for key in ("SoftResourceLimits", "HardResourceLimits"):
            self.assertNotIn("NumberOfFiles", self.job.get(key, {}), key)

    def test_log_in_data_dir(self):
        data = mac_data_dir()
        for key in ("StandardOutPath", "StandardErrorPath"):
            path = self.job[key]
            self.assertEqual(os.path.dirname(path), data, key)
            self.assertTrue(path.endswith(".log"), path)


class Uninstall(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        # Commands the script could change things with, replaced by shims
        # that only record being called.
        self.calls = os.path.join(self.tmp.name, "calls")
        shims = os.path.join(self.tmp.name, "bin")
        os.mkdir(shims)
        for name in ("launchctl", "rm", "rmdir", "mv", "sudo", "pkgutil"):
            path = os.path.join(shims, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' % (name, self.calls))
            os.chmod(path, 0o755)
        self.env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"])

    def run_script(self, *args):
        return subprocess.run(["bash", UNINSTALL, *args], env=self.env, capture_output=True,
                              text=True, timeout=30)

    def shim_calls(self):
        if not os.path.exists(self.calls):
            return ""
        with open(self.calls) as f:
            return f.read()

    def test_dry_run_lists_the_steps_and_changes_nothing(self):
        with open(PLIST, "rb") as f:
            job = plistlib.load(f)
        program = job["ProgramArguments"][0]
        r = self.run_script("--dry-run")
        self.assertEqual(r.returncode, 0, r.stderr)
        steps = [shlex.split(line[len("would run:"):]) for line in r.stdout.splitlines()
                 if line.startswith("would run:")]
        self.assertEqual(steps, [
            ["launchctl", "bootout", "system/" + job["Label"]],
            [program, "-remove-queues"],
            ["rm", "-f", "/Library/LaunchDaemons/%s.plist" % job["Label"]],
            ["rm", "-f", program],
            ["rm", "-rf", mac_data_dir()],
            ["rm", "-rf", os.path.dirname(INSTALLED_UNINSTALL)],
            ["pkgutil", "--forget", LABEL],
        ])
        self.assertIn("nothing was changed", r.stdout)
        self.assertEqual(self.shim_calls(), "", "the dry run ran commands")

    def test_refusals(self):
        cases = [
            # (arguments, exit status, text on standard error)
            (["--bogus"], 2, "unknown argument"),
        ]
        if os.uname().sysname != "Darwin":
            cases.append(([], 1, "--dry-run"))
        for args, status, text in cases:
            with self.subTest(args=args):
                r = self.run_script(*args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(text, r.stderr)
                self.assertEqual(self.shim_calls(), "")

    def test_executable(self):
        self.assertTrue(os.stat(UNINSTALL).st_mode & stat.S_IXUSR)


class Package(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.program = os.path.join(self.tmp.name, "print-service")
        with open(self.program, "w") as f:
            f.write("#!/bin/sh\necho program\n")
        with open(PLIST, "rb") as f:
            self.job = plistlib.load(f)

    def test_layout(self):
        stage = os.path.join(self.tmp.name, "stage")
        r = subprocess.run(["bash", PACKAGE, "--stage", stage, "--program", self.program],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        root = os.path.join(stage, "root")
        files = {}
        for dirpath, _, names in os.walk(root):
            for n in names:
                path = os.path.join(dirpath, n)
                files["/" + os.path.relpath(path, root)] = stat.S_IMODE(os.stat(path).st_mode)
        # The program where the launch daemon starts it, the daemon where
        # launchd reads it, the uninstall script where the README says.
        self.assertEqual(files, {
            self.job["ProgramArguments"][0]: 0o755,
            "/Library/LaunchDaemons/%s.plist" % LABEL: 0o644,
            INSTALLED_UNINSTALL: 0o755,
        })
        with open(os.path.join(root, "Library/LaunchDaemons/%s.plist" % LABEL), "rb") as f:
            self.assertEqual(plistlib.load(f), self.job)
        scripts = os.listdir(os.path.join(stage, "scripts"))
        self.assertEqual(scripts, ["postinstall"])
        post = os.path.join(stage, "scripts", "postinstall")
        self.assertTrue(os.stat(post).st_mode & stat.S_IXUSR)
        r = subprocess.run(["sh", "-n", post], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_postinstall_onto_another_volume(self):
        # The installer names the volume as $3; for one that is not the
        # running system the script makes the data directory there and
        # leaves launchd alone.
        volume = os.path.join(self.tmp.name, "Volume")
        os.mkdir(volume)
        shims = os.path.join(self.tmp.name, "bin")
        os.mkdir(shims)
        calls = os.path.join(self.tmp.name, "calls")
        with open(os.path.join(shims, "launchctl"), "w") as f:
            f.write('#!/bin/sh\necho "launchctl $*" >>"%s"\n' % calls)
        os.chmod(os.path.join(shims, "launchctl"), 0o755)
        env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"])
        r = subprocess.run(["sh", POSTINSTALL, "/tmp/print-service.pkg", volume, volume],
                           env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        data = volume + mac_data_dir()
        self.assertTrue(os.path.isdir(data))
        self.assertEqual(stat.S_IMODE(os.stat(data).st_mode), 0o755)
        self.assertFalse(os.path.exists(calls), "launchctl was called for another volume")

    def test_postinstall_names(self):
        # The daemon and the data directory the script starts and makes are
        # the ones the launch daemon and the program use.
        with open(POSTINSTALL) as f:
            text = f.read()
        self.assertIn("label=%s\n" % LABEL, text)
        self.assertIn('datadir="%s"' % mac_data_dir(), text)

    def test_refuses_to_build_elsewhere(self):
        if os.uname().sysname == "Darwin":
            self.skipTest("on a Mac it builds the package")
        r = subprocess.run(["bash", PACKAGE, "--out", self.tmp.name], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("--stage", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
