// The add-exclusion sheet: kind, value, save through the cleaning rules of the exclusions. A modal card
// over the window; the window makes a new one for every presentation, so each starts from its initial
// values (or from the content model's preset, for screenshots). Closing it clears the flag that
// presents it.
import QtQuick
import QtQuick.Controls.Basic
import Tessel.UI

Item {
    id: sheet
    objectName: "sheet"
    property ContentModel model

    ExclusionSheet {
        id: form
        vpn: Backend.vpn
    }

    // The field takes the keys at once.
    Component.onCompleted: value.forceActiveFocus()

    onModelChanged: {
        if (model && Object.keys(model.sheetPreset).length > 0)
            form.preset(model.sheetPreset)
    }

    function close() {
        if (model)
            model.showingAdd = false
    }
    function save() {
        if (form.save())
            close()
    }

    // Everything behind the sheet is dimmed and takes no input while it is open.
    Rectangle {
        objectName: "sheet.dim"
        anchors.fill: parent
        color: Colors.black
        opacity: 0.2
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }

    Rectangle {
        id: card
        objectName: "sheet.card"
        x: 24
        y: 48
        width: parent.width - 48
        height: body.y + body.height + 20
        radius: 12
        color: Colors.white
        focus: true
        Keys.onEscapePressed: sheet.close()

        // The toolbar: cancel in the leading place, the title, save in the trailing place.
        Item {
            id: toolbar
            x: 16
            y: 14
            width: parent.width - 32
            height: Math.max(cancel.height, title.height, save.height)

            Text {
                id: cancel
                objectName: "sheet.cancel"
                anchors.verticalCenter: parent.verticalCenter
                text: qsTrId("exclusions.cancel")
                font.pixelSize: 15
                color: Colors.blue
                Accessible.role: Accessible.Button
                Accessible.name: text
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -6
                    onClicked: sheet.close()
                }
            }
            Text {
                id: title
                objectName: "sheet.title"
                anchors.centerIn: parent
                text: qsTrId("exclusions.add")
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Colors.ink
            }
            Text {
                id: save
                objectName: "sheet.save"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: qsTrId("exclusions.save")
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Colors.blue
                Accessible.role: Accessible.Button
                Accessible.name: text
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -6
                    onClicked: sheet.save()
                }
            }
        }

        Rectangle {
            x: 0
            y: toolbar.y + toolbar.height + 14
            width: parent.width
            height: 0.5
            color: Colors.line
        }

        Column {
            id: body
            x: 16
            y: toolbar.y + toolbar.height + 28
            width: parent.width - 32
            spacing: 8

            Text {
                objectName: "sheet.kind.label"
                text: qsTrId("exclusions.kind")
                font.pixelSize: 13
                color: Colors.muted
            }
            // The picker: two segments, the chosen one raised on white.
            Rectangle {
                objectName: "sheet.kind"
                width: parent.width
                height: 32
                radius: 8
                color: Colors.fill
                Accessible.role: Accessible.PageTabList
                Accessible.name: qsTrId("exclusions.kind")

                Row {
                    anchors.fill: parent
                    anchors.margins: 2
                    Repeater {
                        model: [{ value: "domain", label: qsTrId("exclusions.domain") },
                                { value: "cidr", label: qsTrId("exclusions.cidr") }]
                        Rectangle {
                            id: segment
                            required property var modelData
                            readonly property bool chosen: form.kind === modelData.value
                            objectName: "sheet.kind." + modelData.value
                            width: parent.width / 2
                            height: parent.height
                            radius: 6
                            color: chosen ? Colors.white : Colors.fill
                            border.width: chosen ? 0.5 : 0
                            border.color: Colors.line
                            Accessible.role: Accessible.PageTab
                            Accessible.name: modelData.label
                            Accessible.checked: chosen

                            Text {
                                anchors.centerIn: parent
                                text: segment.modelData.label
                                font.pixelSize: 13
                                font.weight: segment.chosen ? Font.DemiBold : Font.Normal
                                color: Colors.ink
                            }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: form.kind = segment.modelData.value
                            }
                        }
                    }
                }
            }

            Item {
                width: 1
                height: 4
            }
            Text {
                objectName: "sheet.value.label"
                text: qsTrId("exclusions.value")
                font.pixelSize: 13
                color: Colors.muted
            }
            TextField {
                id: value
                objectName: "sheet.value"
                width: parent.width
                height: 36
                focus: true
                text: form.value
                onTextEdited: form.value = text
                font.pixelSize: 15
                color: Colors.ink
                selectionColor: Colors.blue
                selectedTextColor: Colors.white
                leftPadding: 10
                rightPadding: 10
                verticalAlignment: TextInput.AlignVCenter
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                Accessible.name: qsTrId("exclusions.value")
                background: Rectangle {
                    radius: 8
                    color: Colors.fill
                    border.width: value.activeFocus ? 1 : 0
                    border.color: Colors.blue
                }
                onAccepted: sheet.save()
                Keys.onEscapePressed: sheet.close()
            }

            Text {
                objectName: "sheet.invalid"
                visible: form.invalid
                text: qsTrId("exclusions.invalid")
                font.pixelSize: 13
                color: Colors.red
            }
        }
    }
}
