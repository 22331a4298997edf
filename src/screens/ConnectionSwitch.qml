import QtQuick
import Merlon

// The circular connection switch. In transition it shows a spinning ring and ignores taps;
// otherwise it shows the power symbol and a tap asks for the opposite of `stopOffered`
// (toggled(wanted)): a tunnel held up while it reconnects is stopped by a tap, like a connected
// one. Filled in the theme's primary colour when connected, dark brown otherwise,
// over a soft shadow of the same colour at 28 % opacity; the fill changes over 220 ms.
// Accessible as a checkable button "Connexion VPN" whose checked state is `connected`.
Item {
    id: root

    property bool connected: false
    property bool stopOffered: connected
    property bool transitioning: false
    property real diameter: 168
    // How far the shadow reaches beyond the disc on each side: the switch is the disc's
    // diameter plus twice this, each way.
    readonly property real shadowReach: picture.reach

    signal toggled(bool wanted)

    // The screen gives the switch the focus when it opens: ring and focus layer show only for
    // someone using the keyboard, so at rest the disc has exactly its fill colour.
    readonly property bool keyboardFocus: activeFocus && FocusVisibility.keyboard

    // In transition; screen readers hear it as the switch's busy state.
    readonly property bool busy: transitioning

    readonly property color idleColor: Qt.rgba(42 / 255, 33 / 255, 26 / 255, 1)
    readonly property color fillColor: connected ? AppTheme.primary : idleColor
    // The colour actually painted, animated towards fillColor.
    property color shownColor: fillColor
    Behavior on shownColor {
        ColorAnimation { duration: 220; easing.type: Easing.InOutQuad }
    }

    implicitWidth: diameter + 2 * picture.reach
    implicitHeight: implicitWidth
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: "Connexion VPN"
    Accessible.checkable: true
    Accessible.checked: connected
    Accessible.onPressAction: root.tap()

    function tap() {
        if (!transitioning)
            toggled(!stopOffered)
    }

    // The disc and its soft shadow (rings of the fill colour fading outwards, a little below the
    // disc), painted as one picture; no shader effects needed. Its widest ring is the switch's
    // whole width.
    DiscShadow {
        id: picture
        anchors.horizontalCenter: parent.horizontalCenter
        y: (root.height - width) / 2
        width: root.diameter + 2 * reach
        height: width + shadowOffset
        discDiameter: root.diameter
        shadowOffset: 6
        color: root.shownColor
    }

    // The disc's place: its children and the taps; the picture above paints its fill.
    Item {
        id: disc
        objectName: "switchDisc"
        width: root.diameter
        height: root.diameter
        anchors.centerIn: parent

        // Pressed and keyboard-focus layers.
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: "white"
            opacity: root.transitioning ? 0 : area.pressed ? 0.14
                     : (area.containsMouse || root.keyboardFocus) ? 0.07 : 0
            // Hidden at rest, so no renderer keeps a picture of it.
            visible: opacity > 0
        }

        // Keyboard focus ring, in the theme's secondary colour around the disc.
        Rectangle {
            objectName: "focusRing"
            visible: root.keyboardFocus
            anchors.centerIn: parent
            width: parent.width + 10
            height: width
            radius: width / 2
            color: "transparent"
            border.width: 3
            border.color: AppTheme.secondary
        }

        AppIcon {
            objectName: "powerIcon"
            anchors.centerIn: parent
            visible: !root.transitioning
            name: "power"
            size: root.diameter * 0.38
            color: "white"
        }

        BusyIndicatorRing {
            objectName: "switchSpinner"
            anchors.centerIn: parent
            visible: root.transitioning
            size: root.diameter * 0.34
            strokeWidth: 4
            color: "white"
        }

        MouseArea {
            id: area
            objectName: "switchArea"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: root.transitioning ? Qt.ArrowCursor : Qt.PointingHandCursor
            onClicked: root.tap()
        }
    }

    Keys.onSpacePressed: root.tap()
    Keys.onReturnPressed: root.tap()
    Keys.onEnterPressed: root.tap()
}
