// The power button's pressed look: a button whose label (contentItem) shrinks to 0.92 while pressed and
// springs back (0.28 s, damping 0.62). The spring plays only while the button can be seen; otherwise the
// label takes its size at once.
import QtQuick
import Tessel.UI

Pressable {
    id: control
    readonly property bool shown: visible && Window.window !== null && Window.window.visible
                                  && Window.visibility !== Window.Minimized && Window.visibility !== Window.Hidden
    // The label's current scale (animated).
    property real labelScale: pressed ? 0.92 : 1.0

    Behavior on labelScale {
        enabled: control.shown
        NumberAnimation {
            duration: Springs.duration(0.28, 0.62)
            easing: Springs.curve(0.28, 0.62)
        }
    }

    Binding {
        target: control.contentItem
        property: "scale"
        value: control.labelScale
        when: control.contentItem !== null
    }
}
