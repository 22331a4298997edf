#!/usr/bin/python3
"""The app through the desktop's accessibility bus, as a screen reader uses it.

Run by atspi_check.sh (Xvfb, private session bus, AT-SPI bus). Starts the app program given as
argument, finds it on the bus by its name "merlon-vpn", and then, by role and name only: the
login fields, the tick box and the sign-in button; after the sign-in (the tick box and the button
pressed through AT-SPI actions) the consent screen's box and button; the connection switch with
its checked state before and after pressing it; and, behind the "Settings" button, the settings
screen's buttons. Prints what it finds; exits non-zero on the first thing missing.
"""
import os
import select
import subprocess
import sys
import time

import pyatspi

APP_NAME = "merlon-vpn"
WAIT_S = 30  # how long a screen may take to appear on the bus before the check gives up

FIELD_ROLES = {pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT}
BUTTON_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON}


class CheckFailed(Exception):
    pass


def wait_for(what, probe):
    deadline = time.monotonic() + WAIT_S
    while True:
        try:
            found = probe()
        except Exception:  # an object that went away while we looked: look again
            found = None
        if found:
            return found
        if time.monotonic() > deadline:
            raise CheckFailed("not found on the accessibility bus: " + what)
        time.sleep(0.2)


def children(node):
    try:
        # Qt Quick adds items after the window is announced: ask the app, not the cache.
        node.clearCache()
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return []


def showing(node):
    try:
        return not node.getState().contains(pyatspi.STATE_DEFUNCT) and (
            node.getState().contains(pyatspi.STATE_SHOWING))
    except Exception:
        return False


def walk(node):
    """Shown nodes below node, depth first."""
    for child in children(node):
        if child is None or not showing(child):
            continue
        yield child
        yield from walk(child)


def find(root, roles, name):
    for node in walk(root):
        if node.getRole() in roles and node.name == name:
            return node
    return None


def states(node):
    node.clearCache()
    return node.getState()


def press(node):
    """The node's first action, as a reader's "activate" does."""
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for wanted in ("Toggle", "Press", "press", "toggle"):
        if wanted in names:
            if not action.doAction(names.index(wanted)):
                raise CheckFailed("the action %s of %r was refused" % (wanted, node.name))
            return
    raise CheckFailed("%r offers no press action (it offers %s)" % (node.name, names))


def describe(root):
    lines = []
    for node in walk(root):
        name = node.name
        if name or node.getRole() in FIELD_ROLES | BUTTON_ROLES | {pyatspi.ROLE_CHECK_BOX}:
            lines.append("  %s %r %s" % (node.getRoleName(), name, [pyatspi.stateToString(x) for x in node.getState().getStates()]))
    return "\n".join(lines)


class App:
    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.pending = b""
        self.expect("ready", 120)

    def expect(self, line, timeout):
        # The app's standard output also carries its test log: read raw, look for the line.
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while time.monotonic() < deadline:
            while b"\n" in self.pending:
                got, self.pending = self.pending.split(b"\n", 1)
                if got.strip() == line.encode():
                    return
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise CheckFailed("the app ended early (exit %s)" % self.proc.wait())
                self.pending += chunk
            elif self.proc.poll() is not None:
                raise CheckFailed("the app ended early (exit %s)" % self.proc.returncode)
        raise CheckFailed("the app did not say %r" % line)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        if line != "quit":
            self.expect("ok", WAIT_S)

    def end(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.proc.wait(timeout=30)
            except Exception:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        return self.proc.returncode


def check(app):
    desktop = pyatspi.Registry.getDesktop(0)
    root = wait_for("the application " + APP_NAME,
                    lambda: next((a for a in desktop if a is not None and a.name == APP_NAME), None))
    print("found the application %r" % root.name)

    # Login screen: both fields, the tick box, the sign-in button (disabled until ticked).
    email = wait_for("field 'Email'", lambda: find(root, FIELD_ROLES, "Email"))
    password = wait_for("field 'Mot de passe'", lambda: find(root, FIELD_ROLES, "Mot de passe"))
    if password.getRole() != pyatspi.ROLE_PASSWORD_TEXT:
        raise CheckFailed("the password field is a %s, not a password text" % password.getRoleName())
    box = wait_for("the login tick box", lambda: find(
        root, {pyatspi.ROLE_CHECK_BOX},
        "Je comprends que mon email et mes informations de connexion sont envoyés au serveur pour "
        "authentifier mon compte."))
    sign_in = wait_for("button 'Se connecter'", lambda: find(root, BUTTON_ROLES, "Se connecter"))
    if states(sign_in).contains(pyatspi.STATE_ENABLED):
        raise CheckFailed("'Se connecter' is enabled before the notice is confirmed")
    if not states(email).contains(pyatspi.STATE_FOCUSED):
        raise CheckFailed("the e-mail field does not have the focus as the login screen opens")
    print("login screen: %s %r, %s %r, check box, %s %r (disabled)" % (
        email.getRoleName(), email.name, password.getRoleName(), password.name,
        sign_in.getRoleName(), sign_in.name))

    app.command("fill")
    press(box)
    wait_for("the login tick box checked", lambda: states(box).contains(pyatspi.STATE_CHECKED))
    wait_for("'Se connecter' enabled", lambda: states(sign_in).contains(pyatspi.STATE_ENABLED))
    press(sign_in)

    # Consent screen.
    consent = wait_for("the consent tick box", lambda: find(
        root, {pyatspi.ROLE_CHECK_BOX},
        "Je comprends quelles données sont collectées et comment elles sont utilisées. Je consens à "
        "leur envoi aux serveurs de Merlon pour activer et exploiter le service VPN."))
    press(consent)
    wait_for("the consent tick box checked", lambda: states(consent).contains(pyatspi.STATE_CHECKED))
    accept = wait_for("button 'Accepter et continuer'", lambda: find(root, BUTTON_ROLES, "Accepter et continuer"))
    wait_for("'Accepter et continuer' enabled", lambda: states(accept).contains(pyatspi.STATE_ENABLED))
    print("consent screen: check box and %r pressed" % accept.name)
    press(accept)

    # VPN screen: the switch is a checkable button, unchecked, then checked once connected.
    switch = wait_for("the connection switch 'Connexion VPN'", lambda: find(root, BUTTON_ROLES, "Connexion VPN"))
    st = states(switch)
    # (Qt 6.4's bridge reports the checked state, not "checkable".)
    if st.contains(pyatspi.STATE_CHECKED):
        raise CheckFailed("'Connexion VPN' is checked before connecting")
    print("connection switch: %s %r, not checked" % (switch.getRoleName(), switch.name))
    wait_for("status 'VPN déconnecté'", lambda: find(root, {pyatspi.ROLE_ALERT}, "VPN déconnecté"))
    press(switch)
    wait_for("'Connexion VPN' checked", lambda: states(switch).contains(pyatspi.STATE_CHECKED))
    wait_for("status 'VPN connecté'", lambda: find(root, {pyatspi.ROLE_ALERT}, "VPN connecté"))
    print("connection switch: checked after pressing it; the status alert reads 'VPN connecté'")

    # Settings screen, behind the title bar's icon button.
    settings = wait_for("button 'Settings'", lambda: find(root, BUTTON_ROLES, "Settings"))
    press(settings)
    for name in ("Back", "Regénerer les clefs de sécurité", "Se deconnecter"):
        wait_for("button %r" % name, lambda: find(root, BUTTON_ROLES, name))
    print("settings screen: buttons 'Back', 'Regénerer les clefs de sécurité', 'Se deconnecter'")


def main():
    app = App(sys.argv[1])
    try:
        check(app)
    except CheckFailed as failure:
        print("atspi_check: FAIL: %s" % failure)
        try:
            app.command("dump")  # the app prints its own accessibility tree on stderr
        except Exception:
            pass
        try:
            desktop = pyatspi.Registry.getDesktop(0)
            for a in desktop:
                if a is not None and a.name == APP_NAME:
                    print("what the bus shows:\n" + describe(a))
        except Exception:
            pass
        app.end()
        return 1
    rc = app.end()
    if rc != 0:
        print("atspi_check: FAIL: the app ended with %s" % rc)
        return 1
    print("atspi_check: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
