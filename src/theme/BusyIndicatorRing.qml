import QtQuick
import QtQuick.Shapes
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
    Accessible.name: "Chargement"

    Shape {
        id: ring
        anchors.fill: parent
        antialiasing: true

        ShapePath {
            strokeColor: root.color
            strokeWidth: root.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap

            PathAngleArc {
                centerX: root.size / 2
                centerY: root.size / 2
                radiusX: Math.max(0, (root.size - root.strokeWidth) / 2)
                radiusY: radiusX
                startAngle: -90
                sweepAngle: 270
            }
        }

        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: root.running
        }
    }
}
