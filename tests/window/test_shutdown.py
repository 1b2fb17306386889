"""Closing the window while commands still run ends the application in order:
the loop stops, running commands get a moment, and the process exits cleanly
instead of tearing down shared objects under them."""

import ctypes
import os
import socket
import tempfile
import threading
import time
import unittest

import wd


class SilentEngine:
    """A Unix socket that accepts every connection and never answers, so that
    each engine call of the application waits until its time limit."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tbtest-silent-")
        self.path = os.path.join(self.dir, "docker.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(64)
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()
        try:
            os.unlink(self.path)
            os.rmdir(self.dir)
        except OSError:
            pass


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def ask_window_to_close(display, window):
    """What a window manager's close button does: WM_DELETE_WINDOW to the
    client (the harness's X server runs no window manager)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open display " + display)
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = window
    ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def gone(pid):
    try:
        return wd.proc_status(pid).get("State", "").startswith("Z")
    except OSError:
        return True


class CloseWhileTasksRun(unittest.TestCase):
    def setUp(self):
        self.engine = SilentEngine()
        self.addCleanup(self.engine.close)
        self.app = wd.App(extra_env={"DOCKER_HOST": "unix://" + self.engine.path})
        self.app.__enter__()
        self.addCleanup(self.app.close)

    def test_the_process_ends_promptly_and_cleanly(self):
        # Commands that wait on the engine: the page's own at start, and more.
        for _ in range(4):
            self.app.execute("__TARNOW__.core.invoke('sync_now'); __TARNOW__.core.invoke('list_vms')")
        pid = self.app.app_pid()
        # A wait, not a bound: a busy machine may take long to start the
        # engine calls' processes.
        deadline = time.monotonic() + 120
        while not self.engine.held and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(self.engine.held, "no engine call was running")
        self.assertFalse(gone(pid))

        began = time.monotonic()
        ask_window_to_close(self.app.display, self.app.window_id())
        while not gone(pid) and time.monotonic() - began < 20:
            time.sleep(0.05)
        took = time.monotonic() - began
        self.assertTrue(gone(pid), "the application did not end after its window closed")
        self.assertLess(took, 8)  # the grace time, not the engine calls' limits
        log = self.app.driver_log()
        for sign in ("terminate called", "Aborted", "Segmentation fault", "core dumped", "mutex",
                     "X Window System error", "a background task failed"):
            self.assertNotIn(sign, log)


if __name__ == "__main__":
    unittest.main()
