"""The updater's libraries (libcurl with its TLS, LDAP and SSH dependencies,
libarchive, libsodium) are not loaded with the program, which every start
would pay for before its window: they sit in a module beside it that the first
update command loads. Without that module the update commands say why they
cannot run and the rest of the application works."""

import os
import shutil
import subprocess
import tempfile
import unittest

import wd

NO_ENGINE = {"DOCKER_HOST": "unix:///nonexistent/docker.sock"}
UPDATER_LIBRARIES = ("libcurl.so", "libarchive.so", "libsodium.so")
MODULE = "tarnow-belfry-update.so"
PILL = "var e = document.getElementById('app-version'); return e && e.textContent.trim()"


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True, text=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {line.split()[-1] for line in f if len(line.split()) >= 6}


class UpdaterModule(unittest.TestCase):
    def setUp(self):
        self.program = os.path.abspath(os.environ["TARNOW_APP"])
        self.module = os.path.join(os.path.dirname(self.program), MODULE)

    def test_the_program_leaves_the_updaters_libraries_to_its_module(self):
        program = needed(self.program)
        for lib in UPDATER_LIBRARIES:
            self.assertFalse([n for n in program if n.startswith(lib)], f"the program itself needs {lib}")
        module = needed(self.module)
        for lib in UPDATER_LIBRARIES:
            self.assertTrue([n for n in module if n.startswith(lib)], f"the module does not bring {lib}")

    def test_an_update_command_loads_the_module(self):
        with wd.App(extra_env=NO_ENGINE) as app:
            self.assertEqual(app.wait_for_script(PILL), "v0.1.38")
            try:
                app.invoke("check_for_updates")
            except wd.ScriptRejected as e:
                self.assertNotIn("cannot be loaded", str(e))  # whatever the network says, not that
            files = mapped(app.app_pid())
            self.assertTrue(os.path.realpath(self.module) in files, "the module was not loaded")
            self.assertTrue(any(os.path.basename(f).startswith("libcurl.so") for f in files), "libcurl was not loaded")

    def test_without_its_module_the_update_commands_say_why_and_the_rest_runs(self):
        folder = tempfile.mkdtemp(prefix="tbtest-nomodule-")
        self.addCleanup(shutil.rmtree, folder, True)
        program = os.path.join(folder, "tarnow-belfry")
        shutil.copy2(self.program, program)
        with wd.App(binary=program, extra_env=NO_ENGINE) as app:
            self.assertEqual(app.wait_for_script(PILL), "v0.1.38")
            for command in ("check_for_updates", "install_update"):
                with self.subTest(command=command):
                    with self.assertRaises(wd.ScriptRejected) as cm:
                        app.invoke(command)
                    self.assertIn("the updater's libraries cannot be loaded", str(cm.exception))
                    self.assertIn(MODULE, str(cm.exception))
            self.assertEqual(app.invoke("app_version"), "0.1.38")
            self.assertFalse(any(os.path.basename(f).startswith("libcurl.so") for f in mapped(app.app_pid())))


if __name__ == "__main__":
    unittest.main()
