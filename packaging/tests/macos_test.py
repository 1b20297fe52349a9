#!/usr/bin/env python3
"""The macOS launch daemon description and uninstall script, checked on any
system: the property list as launchd reads it, and the uninstall script's
dry run, which must name every step in order and change nothing."""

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


def mac_data_dir():
    """The program's own macOS data directory, as its platform layer has it."""
    with open(os.path.join(SRC, "internal", "base", "platform.cpp"), encoding="utf-8") as f:
        text = f.read()
    apple = text[text.index("#if defined(__APPLE__)"):text.index("#else")]
    return re.search(r'kDefaultDataDir = "([^"]+)"', apple).group(1)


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


if __name__ == "__main__":
    unittest.main(verbosity=2)
