#!/usr/bin/python3
"""The app's tray on a real panel while the tunnel service is stopped under a block.

Run inside the desktop bed with --sway --keyring:  tray_panel_blocked_e2e.py BUILD_DIR [SHOTS_DIR]

The tunnel helper's socket is a folder of this test's with no helper listening, and the marker the
helper leaves beside it says it stopped with its leak protection in force. Before anyone signs in,
the real app's menu, as the panel reads it over the bus and as it draws it, says that traffic is
held while the service is stopped, and offers no connection that cannot work: the toggle is
disabled and no unblock is offered (no stop reaches a stopped helper). Once the marker says the
protection is gone, the line goes. Screenshots go to SHOTS_DIR for people to look at.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tray_panel_e2e as panel  # noqa: E402  (its screen and pointer helpers)

HELD = "Trafic bloqué, service de tunnel arrêté"
# A pid no process has: the helper that wrote the marker is gone.
GONE_PID = 1073741823


def layout(service):
    out = subprocess.run([sys.executable, os.path.join(HERE, "sni_tool.py"), "layout", service],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(f"tray_panel_blocked_e2e: layout: {out.stderr.strip()[-300:]}", flush=True)
    return json.loads(out.stdout) if out.returncode == 0 and out.stdout.strip() else None


def rows(menu):
    """The menu's rows as (label, enabled), separators left out."""
    found = []
    for child in menu["layout"]["children"]:
        props = child["props"]
        if props.get("type") == "separator":
            continue
        found.append((props.get("label", ""), props.get("enabled", True)))
    return found


def write_marker(folder, protection):
    path = os.path.join(folder, "state.json")
    with open(path + ".new", "w") as f:
        json.dump({"helper": "stopped", "pid": GONE_PID, "stage": None, "protection": protection}, f)
    os.replace(path + ".new", path)


def main():
    build = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    if shots:
        os.makedirs(shots, exist_ok=True)

    def shot_path(name):
        return os.path.join(shots, name) if shots else None

    folder = tempfile.mkdtemp(prefix="merlon-blocked-")
    write_marker(folder, "blocked")
    env = dict(os.environ, QT_QPA_PLATFORM="wayland")
    log = open(os.path.join(os.environ["MERLON_DESKTOP_BED"], "app-blocked.log"), "w")
    app = subprocess.Popen([os.path.join(build, "bin", "merlon_vpn"), "--tunnel-socket",
                            os.path.join(folder, "tunneld.sock")], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        service = panel.wait_for("the item registered with waybar's watcher", lambda: subprocess.run(
            [sys.executable, os.path.join(HERE, "sni_tool.py"), "items"],
            capture_output=True, text=True).stdout.strip().splitlines()[0:1] or None)[0]
        # A watcher may name the item with its object path ("SERVICE/PATH"); the bus name is
        # what the menu is asked through.
        print(f"tray_panel_blocked_e2e: item {service}", flush=True)
        service = service.split("/", 1)[0] if not service.startswith("/") else service
        last = {}

        def held():
            last["menu"] = layout(service)
            return last["menu"] if last["menu"] and (HELD, False) in rows(last["menu"]) else None

        try:
            menu = panel.wait_for("the menu's line about the held traffic", held)
        except SystemExit:
            print(f"tray_panel_blocked_e2e: last menu {json.dumps(last.get('menu'), ensure_ascii=False)}", flush=True)
            raise
        shown = rows(menu)
        print(f"tray_panel_blocked_e2e: menu {shown}", flush=True)
        if ("connect", False) not in shown:
            panel.fail(f"the toggle is not a disabled 'connect': {shown}")
        if any(label == "Débloquer le trafic" for label, _ in shown):
            panel.fail(f"an unblock is offered that no stopped helper can answer: {shown}")
        if [label for label, _ in shown][:2] != ["Ouvrir VPN Merlon", HELD]:
            panel.fail(f"the line is not under the open item: {shown}")

        # As the panel draws it: the window closed, a click on the icon.
        panel.wait_for("the app's window", panel.app_windows)
        box = panel.wait_for("the logo in the bar", lambda: panel.logo_box(panel.shot()))
        subprocess.run(["swaymsg", '[app_id="com.varnel.merlonVpn"] kill'], check=True, capture_output=True)
        panel.wait_for("the window hidden", lambda: not panel.app_windows())
        rest = panel.wait_for("the desktop without the window", lambda: (
            lambda image: image if panel.changed_box(image, panel.shot(), panel.BAR_HEIGHT) is None else None)(
                panel.shot()))
        cx, cy = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
        panel.xdotool("mousemove", str(cx), str(cy))
        panel.xdotool("click", "1")
        drawn = panel.wait_for("the menu drawn by the panel",
                               lambda: panel.changed_box(rest, panel.shot(), panel.BAR_HEIGHT))
        panel.shot(shot_path("tray_panel_blocked_menu.png"))
        print(f"tray_panel_blocked_e2e: menu drawn at {drawn}", flush=True)
        panel.xdotool("mousemove", "400", "500")
        panel.xdotool("click", "1")

        # The service's protection goes (a later helper lifted it): so does the line. The app
        # keeps asking while its tray follows the tunnel.
        write_marker(folder, "off")
        menu = panel.wait_for("the line gone", lambda: (
            lambda m: m if m and all(label != HELD for label, _ in rows(m)) else None)(layout(service)))
        print(f"tray_panel_blocked_e2e: menu {rows(menu)}", flush=True)
    finally:
        if app.poll() is None:
            app.terminate()
            try:
                app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        for name in ("state.json",):
            try:
                os.remove(os.path.join(folder, name))
            except FileNotFoundError:
                pass
        os.rmdir(folder)


if __name__ == "__main__":
    main()
