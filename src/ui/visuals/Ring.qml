// One expanding ring around the power button: a 168-pixel circle outline (2.5 wide, yellow at 0.55)
// that, `delay` seconds after it appears, grows to 1.36 times its size while fading from 0.85 to 0,
// ease-out over 1.4 s, and starts over, for as long as it exists and can be seen.
import QtQuick
import Tessel.UI

Item {
    id: ring
    property real delay: 0
    readonly property bool shown: visible && Window.window !== null && Window.window.visible
                                  && Window.visibility !== Window.Minimized && Window.visibility !== Window.Hidden
    // Whether the ring is in its expanding cycles (set once the delay is over).
    property bool expand: false

    width: 168
    height: 168
    transformOrigin: Item.Center
    opacity: 0.85

    Rectangle {
        // The line's centre lies on the 168-pixel circle.
        anchors.centerIn: parent
        width: 168 + 2.5
        height: width
        radius: width / 2
        color: "transparent"
        border.width: 2.5
        border.color: Colors.yellow
        opacity: 0.55
        antialiasing: true
    }

    SequentialAnimation {
        running: ring.shown
        onRunningChanged: if (!running) ring.expand = false
        PropertyAction { target: ring; property: "expand"; value: false }
        PropertyAction { target: ring; property: "scale"; value: 1.0 }
        PropertyAction { target: ring; property: "opacity"; value: 0.85 }
        // The delay as an animation that changes nothing: unlike a pause, it runs on the animation
        // clock, as the cycles after it do.
        NumberAnimation {
            target: ring
            property: "scale"
            from: 1.0
            to: 1.0
            duration: Math.max(0, ring.delay * 1000)
        }
        PropertyAction { target: ring; property: "expand"; value: true }
        ParallelAnimation {
            loops: Animation.Infinite
            NumberAnimation {
                target: ring
                property: "scale"
                from: 1.0
                to: 1.36
                duration: 1400
                easing.type: Easing.BezierSpline
                easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
            }
            NumberAnimation {
                target: ring
                property: "opacity"
                from: 0.85
                to: 0
                duration: 1400
                easing.type: Easing.BezierSpline
                easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
            }
        }
    }
}
