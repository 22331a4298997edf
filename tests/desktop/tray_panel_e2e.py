#!/usr/bin/python3
"""The app's tray on a real panel: waybar's tray under sway, driven as a user does.

Run inside the desktop bed with --sway --keyring:  tray_panel_e2e.py BUILD_DIR [SHOTS_DIR]

Starts the real app on Wayland and checks, from screenshots of the compositor (grim) and input on
the X display under it (xdotool): the item registers with waybar's watcher; the bar shows the
logo; with the window closed (hidden in the tray), a left click and a right click each open the
exported menu beside the icon, drawn by the panel, with no window of the app's own appearing;
"Ouvrir VPN Merlon" chosen in that menu brings the window back, focused and drawn (no launcher
token is involved: the panel, not a launcher, asked), and chosen from another workspace leaves
the window urgent (or focused); "Quitter" chosen in that menu ends the app
with status 0. Screenshots go to SHOTS_DIR for people to look at.
"""
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BAR_HEIGHT = 30
DEADLINE_S = 60  # generous: the machine may be loaded


def fail(message):
    print(f"tray_panel_e2e: FAIL: {message}", flush=True)
    sys.exit(1)


def wait_for(what, condition):
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    fail(f"{what}: not seen within {DEADLINE_S} s")


def shot(path=None):
    """The compositor's picture as (width, height, rgb bytes); saved as PNG too when asked."""
    ppm = subprocess.run(["grim", "-t", "ppm", "-"], check=True, capture_output=True).stdout
    if path:
        subprocess.run(["grim", path], check=True)
    # P6 header: magic, width, height and maxval, each followed by one whitespace byte (the pixels
    # themselves may begin with bytes that look like whitespace)
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
    width, height = int(header.group(1)), int(header.group(2))
    return width, height, ppm[header.end():header.end() + width * height * 3]


def pixel(image, x, y):
    width, _, rgb = image
    i = 3 * (y * width + x)
    return rgb[i], rgb[i + 1], rgb[i + 2]


def logo_box(image):
    """The bounding box of the logo's orange in the bar, or None."""
    width, _, _ = image
    xs, ys = [], []
    for y in range(BAR_HEIGHT):
        for x in range(width):
            r, g, b = pixel(image, x, y)
            if r > 200 and 80 < g < 180 and b < 90:
                xs.append(x)
                ys.append(y)
    if len(xs) < 100:  # an 18-pixel tile is mostly orange
        return None
    return min(xs), min(ys), max(xs), max(ys)


def changed_box(before, after, top):
    """The bounding box of what changed below `top` in the screen's top right corner, where the
    bar's tray is (the app's window below may blink its text cursor), or None."""
    width, height, _ = before
    xs, ys = [], []
    for y in range(top, min(height, 300), 2):
        for x in range(max(0, width - 420), width, 2):
            if pixel(before, x, y) != pixel(after, x, y):
                xs.append(x)
                ys.append(y)
    if len(xs) < 200:
        return None
    return min(xs), min(ys), max(xs), max(ys)


def app_windows():
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], check=True, capture_output=True).stdout)
    found = []

    def walk(node):
        if node.get("app_id") == "com.varnel.merlonVpn" or (node.get("window_properties") or {}).get(
                "class") == "merlon_vpn":
            found.append(node.get("name"))
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child)

    walk(tree)
    return found


def focused_app_window():
    """The app's window when it is the focused one (its rectangle), else None."""
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], check=True, capture_output=True).stdout)

    def walk(node):
        if node.get("app_id") == "com.varnel.merlonVpn" and node.get("focused"):
            return node.get("rect")
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            found = walk(child)
            if found:
                return found
        return None

    return walk(tree)


def app_window_state():
    """The app's window: "focused", "urgent" (not focused), "shown" (neither), or None."""
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], check=True, capture_output=True).stdout)

    def walk(node):
        if node.get("app_id") == "com.varnel.merlonVpn":
            return "focused" if node.get("focused") else ("urgent" if node.get("urgent") else "shown")
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            found = walk(child)
            if found:
                return found
        return None

    return walk(tree)


def drawn_share(image, rect):
    """The share of the window's rectangle that shows the app's light background, sampled."""
    samples = light = 0
    for y in range(rect["y"] + 10, rect["y"] + rect["height"] - 10, 9):
        for x in range(rect["x"] + 10, rect["x"] + rect["width"] - 10, 9):
            r, g, b = pixel(image, x, y)
            samples += 1
            light += r > 235 and g > 225 and b > 215
    return light / samples if samples else 0.0


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def main():
    build = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    if shots:
        os.makedirs(shots, exist_ok=True)

    def shot_path(name):
        return os.path.join(shots, name) if shots else None

    env = dict(os.environ, QT_QPA_PLATFORM="wayland")
    log = open(os.path.join(os.environ["MERLON_DESKTOP_BED"], "app.log"), "w")
    app = subprocess.Popen([os.path.join(build, "bin", "merlon_vpn")], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        # The bed runs no other app: any item the watcher knows is this app's (whatever name it
        # registered under).
        def registered():
            return subprocess.run([sys.executable, os.path.join(HERE, "sni_tool.py"), "items"],
                                  capture_output=True, text=True).stdout.strip()

        wait_for("the item registered with waybar's watcher", registered)
        # The app's window is up before its tray (the window shows the first screen).
        windows = wait_for("the app's window", app_windows)
        box = wait_for("the logo in the bar", lambda: logo_box(shot()))
        rest = shot(shot_path("tray_panel_bar.png"))
        left, top, right, bottom = box
        if not (14 <= right - left + 1 <= 22 and 14 <= bottom - top + 1 <= 22):
            fail(f"the logo in the bar is {right - left + 1}x{bottom - top + 1}, not about 18 pixels")
        # The logo's white shield shows inside its orange tile.
        cx, cy = (left + right) // 2, (top + bottom) // 2
        shield = sum(1 for x in range(left, right + 1) for y in range(top, bottom + 1)
                     if min(pixel(rest, x, y)) > 200)
        if shield < 20:
            fail(f"only {shield} light pixels of the shield inside the logo")
        print(f"tray_panel_e2e: logo at {box}, {shield} shield pixels", flush=True)
        # A session whose panel speaks StatusNotifierItem runs the app without Qt Widgets.
        with open(f"/proc/{app.pid}/maps") as maps:
            widgets = [line.split()[-1] for line in maps if "libQt6Widgets" in line or "libmerlon_widgets" in line]
        if widgets:
            fail(f"Qt Widgets is loaded beside waybar's watcher: {sorted(set(widgets))}")

        # The user closes the window: it hides and the app lives on in the tray.
        subprocess.run(["swaymsg", '[app_id="com.varnel.merlonVpn"] kill'], check=True, capture_output=True)
        wait_for("the window hidden", lambda: not app_windows())
        if app.poll() is not None:
            fail(f"closing the window ended the app (status {app.returncode})")
        windows = []
        rest = wait_for("the desktop without the window",
                        lambda: (lambda image: image if changed_box(image, shot(), BAR_HEIGHT) is None else None)(shot()))
        shot(shot_path("tray_panel_window_closed.png"))

        xdotool("mousemove", str(cx), str(cy))
        for button, name in (("1", "left"), ("3", "right")):
            before = shot()
            xdotool("click", button)
            menu = wait_for(f"the menu after a {name} click",
                            lambda: changed_box(before, shot(), BAR_HEIGHT))
            opened = shot(shot_path(f"tray_panel_menu_{name}_click.png"))
            print(f"tray_panel_e2e: {name} click: menu at {menu}", flush=True)
            # Drawn by the panel beside the icon, not as a window of the app's own.
            if not (menu[1] < BAR_HEIGHT + 40 and abs(menu[2] - cx) < 250):
                fail(f"the menu after a {name} click is at {menu}, not beside the icon at {box}")
            if app_windows() != windows:
                fail(f"the app has windows {app_windows()} after a {name} click, before {windows}")
            if name == "left":
                # A click elsewhere closes it, as a pop-up menu does.
                xdotool("mousemove", "400", "500")
                xdotool("click", "1")
                wait_for("the menu closed", lambda: changed_box(rest, shot(), BAR_HEIGHT) is None)
                xdotool("mousemove", str(cx), str(cy))

        # "Ouvrir VPN Merlon", the menu's first row, brings the window back: shown, focused and
        # drawn by the app (a window the compositor maps only once the app commits a frame).
        # (The menu's top is hidden under the bar's line in `menu`; its first row is at the line,
        # and the pointer goes left of the label, where hovering changes the row's background.)
        open_x, open_y = menu[0] + 12, menu[1] + 2
        xdotool("mousemove", str(open_x), str(open_y))
        wait_for("the pointer over Ouvrir VPN Merlon",
                 lambda: pixel(shot(), open_x, open_y) != pixel(opened, open_x, open_y))
        shot(shot_path("tray_panel_menu_open_hovered.png"))
        xdotool("click", "1")
        rect = wait_for("the window shown and focused", focused_app_window)
        wait_for("the window drawn", lambda: drawn_share(shot(), rect) > 0.5)
        shot(shot_path("tray_panel_window_opened.png"))
        print(f"tray_panel_e2e: Ouvrir VPN Merlon brought the window back at {rect}", flush=True)

        # From another workspace: the panel's click carries no activation token, so the app asks
        # the compositor for one of its own; under sway's policy for such requests the window is
        # marked urgent (or focused, where the policy says so).
        subprocess.run(["swaymsg", "workspace", "2"], check=True, capture_output=True)
        wait_for("the window out of sight on workspace 2", lambda: app_window_state() == "shown")
        elsewhere = shot()
        xdotool("mousemove", str(cx), str(cy))
        xdotool("click", "3")
        menu = wait_for("the menu on workspace 2", lambda: changed_box(elsewhere, shot(), BAR_HEIGHT))
        opened = shot()
        open_x, open_y = menu[0] + 12, menu[1] + 2
        xdotool("mousemove", str(open_x), str(open_y))
        wait_for("the pointer over Ouvrir VPN Merlon on workspace 2",
                 lambda: pixel(shot(), open_x, open_y) != pixel(opened, open_x, open_y))
        xdotool("click", "1")
        state = wait_for("the window urgent or focused from workspace 2",
                         lambda: app_window_state() if app_window_state() in ("urgent", "focused") else None)
        shot(shot_path("tray_panel_open_from_workspace_2.png"))
        print(f"tray_panel_e2e: Ouvrir VPN Merlon from another workspace left the window {state}", flush=True)
        subprocess.run(["swaymsg", "workspace", "1"], check=True, capture_output=True)

        # Closed again, and the menu opened again for Quitter.
        subprocess.run(["swaymsg", '[app_id="com.varnel.merlonVpn"] kill'], check=True, capture_output=True)
        wait_for("the window hidden again", lambda: not app_windows())
        rest = wait_for("the desktop without the window again",
                        lambda: (lambda image: image if changed_box(image, shot(), BAR_HEIGHT) is None else None)(shot()))
        xdotool("mousemove", str(cx), str(cy))
        xdotool("click", "3")
        menu = wait_for("the menu after another right click", lambda: changed_box(rest, shot(), BAR_HEIGHT))
        opened = shot()

        # "Quitter" is the menu's last row.
        quit_x, quit_y = (menu[0] + menu[2]) // 2, menu[3] - 14
        xdotool("mousemove", str(quit_x), str(quit_y))
        wait_for("the pointer over Quitter", lambda: pixel(shot(), quit_x, quit_y) != pixel(opened, quit_x, quit_y))
        shot(shot_path("tray_panel_menu_quit_hovered.png"))
        xdotool("click", "1")
        try:
            status = app.wait(timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            fail("the app still runs after Quitter was chosen")
        if status != 0:
            fail(f"the app ended with status {status} after Quitter")
        print("tray_panel_e2e: Quitter ended the app with status 0", flush=True)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


if __name__ == "__main__":
    main()
