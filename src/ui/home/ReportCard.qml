// One report card: the answered (check) or waiting (clock) symbol, the title, the answer's detail once
// answered, the report's own line with its day, and a close button.
import QtQuick
import Tessel.UI

Item {
    id: row
    // A map of ContentModel.cards: id, confirmed, pending, title, detail, line.
    property var card: ({})
    signal close
    implicitHeight: Math.max(texts.implicitHeight, 28)

    Glyph {
        id: icon
        objectName: row.objectName + ".icon"
        x: 0
        y: 1
        size: 22
        name: row.card.confirmed ? "checkmark.circle.fill" : "clock.fill"
        color: row.card.confirmed ? Colors.green : Colors.muted
    }

    Column {
        id: texts
        anchors.left: icon.right
        anchors.leftMargin: 12
        anchors.right: closeButton.left
        anchors.rightMargin: 8
        spacing: 2

        Text {
            objectName: row.objectName + ".title"
            width: texts.width
            text: row.card.title || ""
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: Colors.ink
            wrapMode: Text.Wrap
        }
        Text {
            objectName: row.objectName + ".detail"
            width: texts.width
            visible: !row.card.pending
            text: row.card.detail || ""
            font.pixelSize: 15
            color: Colors.ink
            wrapMode: Text.Wrap
        }
        Text {
            objectName: row.objectName + ".line"
            width: texts.width
            text: row.card.line || ""
            font.pixelSize: 13
            color: Colors.muted
            wrapMode: Text.Wrap
        }
    }

    CloseButton {
        id: closeButton
        objectName: row.objectName + ".close"
        anchors.right: parent.right
        y: 0
        Accessible.name: qsTrId("report.close")
        onClicked: row.close()
    }
}
