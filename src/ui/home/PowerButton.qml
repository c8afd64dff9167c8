// The power button: a 168-pixel circle with the power glyph whose colours, shadow and accessible name
// follow the model's power state ("off", "busy", "connected"). While busy it breathes and the rings
// run behind it; it bounces once each time the tunnel comes up. A click toggles the tunnel.
import QtQuick
import Tessel.UI

PowerPress {
    id: button
    objectName: "home.power"
    property ContentModel model
    readonly property string power: model ? model.power : "off"
    readonly property bool busy: power === "busy"
    readonly property bool windowShown: Window.window !== null && Window.window.visible
                                        && Window.visibility !== Window.Minimized
                                        && Window.visibility !== Window.Hidden

    readonly property color fill: busy ? Colors.yellow : power === "connected" ? Colors.green : Colors.gray
    readonly property color ink: busy ? Colors.ink : power === "connected" ? Colors.white : Colors.faint
    readonly property color shade: busy ? Colors.yellow : power === "connected" ? Colors.green : Colors.black
    readonly property real shadeAlpha: busy ? 0.32 : power === "connected" ? 0.28 : 0.06
    readonly property real shadeBlur: busy ? 26 : 18

    // The status and busy changes move on one spring, once the button shows its first state (the model
    // arrives just after creation) and only while it can be seen.
    property bool started: false
    readonly property bool animate: started && windowShown
    onModelChanged: Qt.callLater(() => button.started = button.model !== null)
    readonly property int springMs: Springs.duration(0.48, 0.78)

    width: 168
    height: 168
    Accessible.role: Accessible.Button
    Accessible.name: busy ? qsTrId("status.connecting")
                          : power === "connected" ? qsTrId("action.disconnect") : qsTrId("action.connect")
    onClicked: if (model) model.toggleTunnel()

    contentItem: Item {
        implicitWidth: 168
        implicitHeight: 168

        Item {
            id: kick
            objectName: "home.power.kick"
            anchors.fill: parent
            transformOrigin: Item.Center

            ConnectingRings {
                objectName: "home.power.rings"
                anchors.centerIn: parent
                active: button.busy && button.windowShown
            }

            Breathe {
                objectName: "home.power.breathe"
                anchors.fill: parent
                active: button.busy && button.windowShown

                Shadow {
                    objectName: "home.power.shadow"
                    anchors.fill: parent
                    cornerRadius: 84
                    offsetY: 8
                    blur: button.shadeBlur
                    // The colour is opaque; the strength is the item's opacity.
                    color: button.shade
                    opacity: button.shadeAlpha
                    Behavior on color {
                        enabled: button.animate
                        ColorAnimation {
                            duration: button.springMs
                            easing: Springs.curve(0.48, 0.78)
                        }
                    }
                    Behavior on opacity {
                        enabled: button.animate
                        NumberAnimation {
                            duration: button.springMs
                            easing: Springs.curve(0.48, 0.78)
                        }
                    }
                    Behavior on blur {
                        enabled: button.animate
                        NumberAnimation {
                            duration: button.springMs
                            easing: Springs.curve(0.48, 0.78)
                        }
                    }
                }
                Rectangle {
                    objectName: "home.power.circle"
                    anchors.fill: parent
                    radius: 84
                    antialiasing: true
                    color: button.fill
                    Behavior on color {
                        enabled: button.animate
                        ColorAnimation {
                            duration: button.springMs
                            easing: Springs.curve(0.48, 0.78)
                        }
                    }
                }
                Glyph {
                    objectName: "home.power.glyph"
                    anchors.centerIn: parent
                    name: "power"
                    size: 42
                    color: button.ink
                    Behavior on color {
                        enabled: button.animate
                        ColorAnimation {
                            duration: button.springMs
                            easing: Springs.curve(0.48, 0.78)
                        }
                    }
                }
            }
        }
    }

    // The bounce: up to 1.08 at once when the kick starts, a spring back when it ends.
    NumberAnimation {
        id: settle
        target: kick
        property: "scale"
        to: 1.0
        duration: Springs.duration(0.42, 0.55)
        easing: Springs.curve(0.42, 0.55)
    }
    function followKick() {
        if (model && model.connectedKick) {
            settle.stop();
            kick.scale = 1.08;
        } else if (windowShown && kick.scale !== 1.0) {
            settle.restart();
        } else {
            settle.stop();
            kick.scale = 1.0;
        }
    }
    Connections {
        target: button.model
        function onConnectedKickChanged() { button.followKick() }
    }
    Component.onCompleted: followKick()
}
