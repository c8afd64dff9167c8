// The approval guide's window: one step at a time, what the system is about to ask and which control
// to press, with a drawn mock-up of the system's dialog in which that control is outlined in pulsing
// red. The host sets `step` and listens to the two buttons.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window
import Tessel.UI

Window {
    id: window
    objectName: "guide"
    title: qsTrId("guide.title")
    flags: Qt.Tool | Qt.WindowStaysOnTopHint | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    color: Colors.bg

    // "before", "settings" or "allow".
    property string step: "before"
    signal continuePressed()
    signal settingsPressed()

    // Not resizable: the size is the content's.
    width: content.width
    height: content.implicitHeight
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    readonly property bool hasButton: step === "before" || step === "settings"

    function press() {
        if (step === "before")
            window.continuePressed()
        else if (step === "settings")
            window.settingsPressed()
    }

    // The step's button is the window's default button.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: window.hasButton
        onActivated: window.press()
    }

    component GuideText: Text {
        font.pixelSize: 13
        color: Colors.ink
        wrapMode: Text.Wrap
    }

    // A button of a mock dialog: it does nothing.
    component MockButton: Rectangle {
        property alias text: label.text
        property bool medium: false
        property color textColor: Colors.ink
        implicitHeight: label.implicitHeight + 12
        radius: 6
        Text {
            id: label
            anchors.centerIn: parent
            font.pixelSize: 12
            font.weight: parent.medium ? Font.Medium : Font.Normal
            color: parent.textColor
        }
    }

    // The red frame around the control the text names, 5 outside it, fading between 0.35 and 1.
    component Outline: Rectangle {
        id: outline
        property Item target
        property bool capsule: false
        objectName: "guide.outline"
        x: target.x - 5
        y: target.y - 5
        width: target.width + 10
        height: target.height + 10
        radius: capsule ? height / 2 : 9
        color: "transparent"
        border.width: 3
        border.color: Colors.red
        opacity: 0.35
        SequentialAnimation on opacity {
            loops: Animation.Infinite
            // Inline components do not see the window's ids: its visibility through the attached Window.
            running: outline.visible && outline.Window.visibility !== Window.Hidden
                     && outline.Window.visibility !== Window.Minimized
            NumberAnimation { from: 0.35; to: 1; duration: 800; easing.type: Easing.InOutQuad }
            NumberAnimation { from: 1; to: 0.35; duration: 800; easing.type: Easing.InOutQuad }
        }
    }

    // The mock alert card of the before and allow steps: icon, message, then the buttons.
    component AlertCard: Item {
        id: alert
        property alias message: messageText.text
        default property alias buttons: buttonArea.data
        property alias icon: iconArea.data
        width: parent ? parent.width : 0
        implicitHeight: card.height + 12

        Shadow {
            x: card.x
            y: card.y
            width: card.width
            height: card.height
            cornerRadius: 14
            blur: 10
            offsetY: 3
            // Black at 18 %: the shadow takes its strength from its opacity.
            color: Colors.black
            opacity: 0.18
        }
        Rectangle {
            id: card
            objectName: "guide.card"
            x: (alert.width - width) / 2
            y: 6
            width: 260
            height: cardColumn.implicitHeight + 32
            radius: 14
            color: Colors.white
            Column {
                id: cardColumn
                x: 16
                y: 16
                width: card.width - 32
                spacing: 10
                Item {
                    id: iconArea
                    objectName: "guide.icon"
                    width: 44
                    height: 44
                    anchors.horizontalCenter: parent.horizontalCenter
                }
                Text {
                    id: messageText
                    objectName: "guide.message"
                    width: parent.width
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Colors.ink
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                // The buttons (the first child; the outline beside them reaches past them).
                Item {
                    width: parent.width
                    height: buttonArea.height + 4
                    Item {
                        id: buttonArea
                        y: 4
                        width: parent.width
                        height: children.length > 0 ? children[0].height : 0
                    }
                }
            }
        }
    }

    Component {
        id: systemAlertPicture
        AlertCard {
            objectName: "guide.picture"
            message: qsTrId("guide.alert.message")
            icon: Glyph {
                name: "lock.fill"
                size: 44
                color: Colors.muted
            }
            Column {
                width: parent.width
                spacing: 6
                MockButton {
                    objectName: "guide.alert.ok"
                    width: parent.width
                    text: qsTrId("guide.alert.ok")
                    medium: true
                    color: Colors.blue
                    textColor: Colors.white
                }
                MockButton {
                    id: openSettings
                    objectName: "guide.alert.settings"
                    width: parent.width
                    text: qsTrId("guide.alert.settings")
                    color: Colors.gray
                }
            }
            Outline {
                target: openSettings
            }
        }
    }

    Component {
        id: allowPicture
        AlertCard {
            objectName: "guide.picture"
            message: qsTrId("guide.allow.message")
            icon: AppIcon { size: 44 }
            Row {
                width: parent.width
                spacing: 8
                MockButton {
                    id: allowButton
                    objectName: "guide.allow.allow"
                    width: (parent.width - parent.spacing) / 2
                    text: qsTrId("guide.allow.allow")
                    color: Colors.gray
                }
                MockButton {
                    objectName: "guide.allow.deny"
                    width: (parent.width - parent.spacing) / 2
                    text: qsTrId("guide.allow.deny")
                    medium: true
                    color: Colors.blue
                    textColor: Colors.white
                }
            }
            Outline {
                target: allowButton
            }
        }
    }

    // A mock of the system settings' list of network extensions, with our switch on.
    Component {
        id: settingsPicture
        Rectangle {
            objectName: "guide.picture"
            width: parent ? parent.width : 0
            implicitHeight: settingsColumn.implicitHeight + 28
            radius: 12
            color: Colors.fill
            Column {
                id: settingsColumn
                x: 14
                y: 14
                width: parent.width - 28
                spacing: 8
                Text {
                    objectName: "guide.heading"
                    text: qsTrId("guide.settings.heading")
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Colors.ink
                }
                Rectangle {
                    objectName: "guide.row"
                    width: parent.width
                    height: rowContent.height + 20
                    radius: 8
                    color: Colors.white
                    Item {
                        id: rowContent
                        x: 10
                        y: 10
                        width: parent.width - 20
                        height: 26
                        AppIcon {
                            id: rowIcon
                            size: 26
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            objectName: "guide.name"
                            anchors.left: rowIcon.right
                            anchors.leftMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            text: qsTrId("product.name")
                            font.pixelSize: 13
                            color: Colors.ink
                        }
                        Rectangle {
                            id: toggle
                            objectName: "guide.switch"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: 38
                            height: 22
                            radius: 11
                            color: Colors.blue
                            Rectangle {
                                objectName: "guide.switch.knob"
                                x: parent.width - width - 2
                                anchors.verticalCenter: parent.verticalCenter
                                width: 18
                                height: 18
                                radius: 9
                                color: Colors.white
                            }
                        }
                        Outline {
                            target: toggle
                            capsule: true
                        }
                    }
                }
            }
        }
    }

    Item {
        id: content
        objectName: "guide.content"
        width: 440
        implicitHeight: column.implicitHeight + 48

        Column {
            id: column
            x: 24
            y: 24
            width: content.width - 48
            spacing: 16

            Text {
                objectName: "guide.title"
                width: parent.width
                text: window.step === "settings" ? qsTrId("guide.settings.title")
                    : window.step === "allow" ? qsTrId("guide.allow.title") : qsTrId("guide.before.title")
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: Colors.ink
                wrapMode: Text.Wrap
            }
            GuideText {
                objectName: "guide.text"
                width: parent.width
                text: window.step === "settings" ? qsTrId("guide.settings.text")
                    : window.step === "allow" ? qsTrId("guide.allow.text") : qsTrId("guide.before.text")
            }
            Loader {
                id: picture
                width: parent.width
                sourceComponent: window.step === "settings" ? settingsPicture
                    : window.step === "allow" ? allowPicture : systemAlertPicture
            }
            GuideText {
                objectName: "guide.note"
                width: parent.width
                visible: window.step === "settings"
                text: qsTrId("guide.settings.note")
                color: Colors.muted
            }
            Item {
                width: parent.width
                height: button.implicitHeight
                visible: window.hasButton
                Button {
                    id: button
                    objectName: "guide.button"
                    anchors.right: parent.right
                    text: window.step === "settings" ? qsTrId("guide.settings.button") : qsTrId("guide.before.button")
                    font.pixelSize: 13
                    onClicked: window.press()
                    contentItem: Text {
                        text: button.text
                        font: button.font
                        color: Colors.white
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        implicitWidth: 96
                        implicitHeight: 28
                        radius: 6
                        color: button.down ? Qt.darker(Colors.blue, 1.15) : Colors.blue
                    }
                }
            }
        }
    }
}
