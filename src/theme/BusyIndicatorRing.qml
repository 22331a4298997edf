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
    Accessible.name: "Chargement"

    Canvas {
        id: canvas
        anchors.fill: parent
        antialiasing: true
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const radius = (Math.min(width, height) - root.strokeWidth) / 2
            if (radius <= 0)
                return
            ctx.lineWidth = root.strokeWidth
            ctx.lineCap = "round"
            ctx.strokeStyle = root.color
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, radius, -Math.PI / 2, Math.PI)
            ctx.stroke()
        }

        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: root.running
        }
    }

    onColorChanged: canvas.requestPaint()
    onStrokeWidthChanged: canvas.requestPaint()
    onSizeChanged: canvas.requestPaint()
}
