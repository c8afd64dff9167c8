// The update screen, in place of home while an update is required: the product name and a card that
// offers to install the new build, with the last attempt's failure.
import QtQuick
import Tessel.UI

Item {
    id: screen
    objectName: "update.screen"
    property ContentModel model
    implicitHeight: column.y + column.implicitHeight + 12

    Column {
        id: column
        x: 22
        y: 36
        width: screen.width - 44
        spacing: 20

        Item {
            width: column.width
            height: 8 + 36

            Text {
                objectName: "update.name"
                y: 8
                height: 36
                verticalAlignment: Text.AlignVCenter
                text: qsTrId("product.name")
                font.pixelSize: 28
                font.bold: true
                color: Colors.ink
            }
        }

        Rectangle {
            id: card
            objectName: "update.card"
            width: column.width
            height: texts.height + updateButton.height
            radius: 14
            color: Colors.white
            clip: true

            Column {
                id: texts
                width: card.width
                padding: 16
                spacing: 10

                Row {
                    spacing: 8
                    Glyph {
                        objectName: "update.lock"
                        anchors.verticalCenter: parent.verticalCenter
                        name: "lock.fill"
                        size: 16
                        color: Colors.yellow
                    }
                    Text {
                        objectName: "update.title"
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTrId("home.update.title")
                        font.pixelSize: 17
                        font.bold: true
                        color: Colors.ink
                    }
                }
                Text {
                    objectName: "update.text"
                    width: texts.width - 32
                    text: qsTrId("home.update.text.mac")
                    font.pixelSize: 15
                    color: Colors.ink
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "update.note"
                    width: texts.width - 32
                    visible: text !== ""
                    text: screen.model ? screen.model.updateNote : ""
                    font.pixelSize: 13
                    color: Colors.red
                    wrapMode: Text.Wrap
                }
            }

            Pressable {
                id: updateButton
                objectName: "update.button"
                anchors.top: texts.bottom
                width: card.width
                height: 44
                text: screen.model && screen.model.updateBusy ? qsTrId("home.update.busy")
                                                              : qsTrId("home.update.action")
                background: Rectangle {
                    color: Colors.yellow
                    opacity: updateButton.pressed ? 0.8 : 1.0
                }
                contentItem: Text {
                    text: updateButton.text
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: Colors.ink
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: screen.model.openUpdate()
            }
        }
    }
}
