"""The page's sandbox-name rule in the real window, on the table of names
that the back end's rule is tested on (src/docker/sandbox_names.json): the
page's isValidName, and the rename dialog's check, which answers a valid
name and keeps the dialog open with its error line for any other.

The engine is pointed at a socket that does not exist: nothing here reaches
an engine.
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_helpers as ph  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "..", "src", "docker", "sandbox_names.json")
ENV = {"DOCKER_HOST": "unix:///nonexistent/tbtest-name-rule.sock",
       "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}

EMPTY_LINE = "Tên không được để trống."
BAD_LINE = "Tên chỉ được chứa chữ, số, _, -, ."

# Opens the rename dialog, puts each name into its field and submits it with the
# "Đổi tên" button; for each name, what the dialog answered or the error
# line it kept open with (then "Huỷ" closes it). A click on the button
# submits at once, so the dialog is still open right after it exactly when
# the name was refused.
RENAME_EACH = """
    var done = arguments[arguments.length - 1];
    var names = arguments[0];
    var out = [];
    function next(i) {
      if (i === names.length) { done(out); return; }
      var seen = {};
      promptName('Đổi tên sandbox', 'box').then(function (answer) {
        if (!('error' in seen)) seen.answered = answer;
        out.push(seen);
        next(i + 1);
      });
      var overlay = document.querySelector('.modal-overlay');
      overlay.querySelector('.modal-input').value = names[i];
      overlay.querySelector('.modal-ok').click();
      if (overlay.isConnected) {  // still open: the check refused the name
        var error = overlay.querySelector('.modal-error');
        seen.error = error.hidden ? null : error.textContent;
        overlay.querySelector('.modal-cancel').click();
      }
    }
    next(0);
"""


def load_table():
    with open(TABLE, encoding="utf-8") as f:
        cases = json.load(f)
    cases = [(c["name"], c["valid"]) for c in cases]
    # A table of one kind would let a rule that answers always the same pass.
    if not (any(v for _, v in cases) and any(not v for _, v in cases)):
        raise AssertionError(TABLE + " must hold valid and invalid names")
    return cases


class NameRule(ph.OneAppPerClass):
    ENV = ENV
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.cases = load_table()
        super().setUpClass()

    def test_is_valid_name_follows_the_table(self):
        names = [n for n, _ in self.cases]
        got = self.app.execute("return arguments[0].map(function (n) { return isValidName(n); });", names)
        self.assertEqual(dict(zip(names, got)), dict(self.cases))

    def test_the_rename_dialog_answers_valid_names_and_explains_the_others(self):
        # The dialog trims what was typed, and a text field holds no line
        # break (it drops them from its value): the table's other names are
        # the dialog's cases as they stand.
        cases = [(n, v) for n, v in self.cases if n == n.strip() and "\n" not in n and "\r" not in n]
        got = self.app.execute_async(RENAME_EACH, [n for n, _ in cases])
        want = []
        for name, valid in cases:
            if valid:
                want.append({"answered": name})
            else:
                want.append({"error": EMPTY_LINE if name == "" else BAD_LINE})
        self.assertEqual(dict(zip((n for n, _ in cases), got)), dict(zip((n for n, _ in cases), want)))
        self.assertEqual(self.app.execute("return document.querySelectorAll('.modal-overlay').length;"), 0)

    def test_a_refused_name_shows_its_line_in_the_dialog(self):
        self.app.execute("promptName('Đổi tên sandbox', 'box');"
                         "var o = document.querySelector('.modal-overlay');"
                         "o.querySelector('.modal-input').value = '.box';"
                         "o.querySelector('.modal-ok').click();")
        self.assertEqual(self.app.execute("return document.querySelector('.modal-error').textContent;"), BAD_LINE)
        ph.shot(self.app, "name-rule-rename-dialog")
        self.app.execute("document.querySelector('.modal-cancel').click();")


if __name__ == "__main__":
    unittest.main()
