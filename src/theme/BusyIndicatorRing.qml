import QtQuick
import Merlon

// A spinning ring for work under way: a three-quarter arc of the given size and stroke width.
Item {
    id: root

    property real size: 20
    property real strokeWidth: 2
    property color color: AppTheme.primary
    property bool running: visible

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Accessible.role: Accessible.ProgressBar
    Accessible.name: "Loading"

    RingArc {
        id: ring
        anchors.fill: parent
        color: root.color
        strokeWidth: root.strokeWidth

        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: root.running
        }
    }
}
