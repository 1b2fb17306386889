"""The user's own sections of ~/.ssh/config against the real application and
engine: a sandbox is neither installed nor renamed into a name the user
already has as an alias (the refusal names it, nothing is made on the engine,
the user's lines stay as they were), and removing a sandbox takes only the
block the application wrote, never the user's section of the same name nor
the comments that head the user's next section. Needs a container engine (DOCKER_HOST) with
the base image; without one, page_helpers.require_engine decides whether it
skips or fails."""

# window test needs: engine
# (the user's own SSH sections meet real sandboxes made and removed.)

import os
import re
import unittest

import wd
from page_helpers import docker, require_engine

IMAGE = "ubuntu:24.04"


def exists(name):
    return docker("container", "inspect", name, check=False).returncode == 0


# A block as the application writes it. Reconcile passes write them for every
# running sandbox the engine lists, other tests' included on a shared engine.
APP_BLOCK = re.compile(r"(?m)^Host (\S+)\n    HostName \S+\n(?:    Port \d+\n)?    User \S+\n    IdentityFile .+\n"
                       r"    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n")


def users_lines(text):
    """The text without the application's blocks, trailing white space as one line feed."""
    return APP_BLOCK.sub("", text).rstrip() + "\n"


def refusal(alias):
    return f'Tên "{alias}" đã là một Host của bạn trong ~/.ssh/config. Vui lòng chọn tên khác.'


class TheUsersSshSections(unittest.TestCase):
    def setUp(self):
        require_engine(IMAGE)
        pid = os.getpid()
        self.alias = f"tbtest-alias-{pid}"       # the user's own alias
        self.name = f"tbtest-alias-{pid}-box"    # a sandbox of the application
        # Cleanups run last first: the containers go before their volumes.
        for n in (self.alias, self.name):
            self.addCleanup(docker, "volume", "rm", "-f", "tarnow-belfry-home-" + n,
                            "tarnow-belfry-sshkeys-" + n, check=False)
        for n in (self.alias, self.name):
            self.addCleanup(docker, "rm", "-f", n, check=False)
        # An installation may first build the image (another branch's
        # template on a shared engine) and runs slowly on a busy machine.
        self.app = wd.App(timeout=240)
        self.app.__enter__()
        self.addCleanup(self.app.close)
        ssh_dir = os.path.join(self.app.home, ".ssh")
        # The application may have made the folder already (its first pass).
        os.makedirs(ssh_dir, mode=0o700, exist_ok=True)
        self.config = os.path.join(ssh_dir, "config")
        self.users = ("# my work machine\n"
                      f"Host {self.alias}\n    HostName 192.0.2.10\n    User me\n"
                      "\n# everything else\n"
                      "Host *\n    ServerAliveInterval 30\n")
        self.write(self.users)

    def write(self, text):
        with open(self.config, "w") as f:
            f.write(text)
        os.chmod(self.config, 0o600)

    def read(self):
        with open(self.config) as f:
            return f.read()

    def rejected(self, command, args):
        with self.assertRaises(wd.ScriptRejected) as caught:
            self.app.invoke(command, args)
        return str(caught.exception)

    def test_no_sandbox_takes_or_removes_the_users_section(self):
        app, alias, name = self.app, self.alias, self.name

        # Installing into the user's alias is refused before anything is made.
        said = self.rejected("install_vm", {"opts": {"vm_name": alias, "key_name": "tarnow_belfry"}})
        self.assertIn(refusal(alias), said)
        self.assertFalse(exists(alias))
        self.assertEqual(users_lines(self.read()), self.users)
        self.assertNotIn(alias, APP_BLOCK.findall(self.read()))
        # Nor is the alias suggested, where the page's forced suggestion
        # after the refusal asks for it.
        self.assertNotEqual(app.invoke("suggest_vm_name", {"base": alias}), alias)

        # Another name installs; the user's lines stay as they were, byte for
        # byte, above its block, which one blank line sets apart.
        self.assertEqual(app.invoke("install_vm", {"opts": {"vm_name": name, "key_name": "tarnow_belfry"}}),
                         "127.0.0.1")
        text = self.read()
        self.assertEqual(users_lines(text), self.users)
        self.assertTrue(text.startswith(self.users + "\nHost "), text)
        self.assertIn(name, APP_BLOCK.findall(text))

        # Renaming the sandbox into the user's alias is refused as well.
        said = self.rejected("rename_vm", {"name": name, "newName": alias})
        self.assertIn(refusal(alias), said)
        self.assertTrue(exists(name))
        self.assertFalse(exists(alias))
        text = self.read()
        self.assertEqual(users_lines(text), self.users)
        self.assertEqual(APP_BLOCK.findall(text).count(alias), 0)

        # The user writes a section of their own for the sandbox's name above
        # its block, and a commented section after it.
        own_block = next(m.group(0) for m in APP_BLOCK.finditer(text) if m.group(1) == name)
        users_for_name = f"Host {name}\n    HostName 192.0.2.11\n    User me\n"
        later = "\n# notes for the next machine\n\nHost later\n    User me\n"
        self.write(self.users + users_for_name + own_block + later)

        # Removal takes the application's block and nothing of the user's.
        self.assertIsNone(app.invoke("remove_vm", {"name": name}))
        self.assertFalse(exists(name))
        text = self.read()
        self.assertEqual(users_lines(text), self.users + users_for_name + later)
        self.assertNotIn(name, APP_BLOCK.findall(text))

if __name__ == "__main__":
    unittest.main()
