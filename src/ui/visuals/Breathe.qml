// Breathing while `active`: the content (this item's children) swells to 1.045 and back, 0.85 s each
// way with ease-in-out, for as long as `active` holds; when it ends, a spring (0.35 s, damping 0.82)
// brings it back to 1.0. Nothing runs while it cannot be seen (the item hidden, the window hidden or
// minimised); it starts over from 1.0 when it comes on screen.
import QtQuick
import Tessel.UI

Item {
    id: root
    property bool active: false
    readonly property bool shown: visible && Window.window !== null && Window.window.visible
                                  && Window.visibility !== Window.Minimized && Window.visibility !== Window.Hidden
    readonly property alias breathing: swell.running

    transformOrigin: Item.Center

    SequentialAnimation {
        id: swell
        running: root.active && root.shown
        loops: Animation.Infinite
        NumberAnimation {
            target: root
            property: "scale"
            from: 1.0
            to: 1.045
            duration: 850
            easing.type: Easing.BezierSpline
            easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
        }
        NumberAnimation {
            target: root
            property: "scale"
            from: 1.045
            to: 1.0
            duration: 850
            easing.type: Easing.BezierSpline
            easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
        }
        onRunningChanged: {
            if (running) {
                settle.stop();
            } else if (root.shown) {
                settle.restart();
            } else {
                settle.stop();
                root.scale = 1.0;
            }
        }
    }

    NumberAnimation {
        id: settle
        target: root
        property: "scale"
        to: 1.0
        duration: Springs.duration(0.35, 0.82)
        easing: Springs.curve(0.35, 0.82)
    }

    onShownChanged: {
        if (!shown && settle.running) {
            settle.stop();
            root.scale = 1.0;
        }
    }
}
