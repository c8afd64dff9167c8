// The problem-report composer: its head with a close button, the hint, the one-line text, the last
// sending error and the send button.
import QtQuick
import QtQuick.Controls.Basic
import Tessel.UI

Column {
    id: composer
    objectName: "report.composer"
    property ContentModel model
    readonly property var vpn: Backend.vpn
    spacing: 12

    Item {
        width: composer.width
        height: 28

        Text {
            objectName: "report.title"
            anchors.left: parent.left
            anchors.right: close.left
            anchors.verticalCenter: parent.verticalCenter
            text: qsTrId("report.title")
            font.pixelSize: 17
            font.weight: Font.DemiBold
            color: Colors.ink
            elide: Text.ElideRight
        }
        CloseButton {
            id: close
            objectName: "report.composer.close"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            Accessible.name: qsTrId("report.close")
            onClicked: composer.model.closeComposer()
        }
    }

    Text {
        objectName: "report.hint"
        width: composer.width
        text: qsTrId("report.hint")
        font.pixelSize: 14
        color: Colors.muted
        wrapMode: Text.Wrap
    }

    TextField {
        id: field
        objectName: "report.field"
        width: composer.width
        height: 44
        font.pixelSize: 16
        color: Colors.ink
        placeholderText: qsTrId("report.placeholder")
        placeholderTextColor: Colors.faint
        leftPadding: 12
        rightPadding: 12
        verticalAlignment: TextInput.AlignVCenter
        background: Rectangle {
            radius: 10
            color: Colors.fill
        }
        text: composer.model ? composer.model.reportText : ""
        onTextEdited: composer.model.reportText = text
        onAccepted: if (composer.model.canSendReport) composer.model.sendReport()
    }

    Text {
        objectName: "report.error"
        width: composer.width
        visible: text !== ""
        text: composer.vpn ? composer.vpn.reportError : ""
        font.pixelSize: 13
        color: Colors.red
        wrapMode: Text.Wrap
    }

    Button {
        id: send
        objectName: "report.send"
        width: composer.width
        height: 44
        text: qsTrId("report.send")
        enabled: composer.model !== null && composer.model.canSendReport
        font.pixelSize: 16
        font.weight: Font.DemiBold
        contentItem: Text {
            text: send.text
            font: send.font
            color: Colors.white
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 12
            color: Colors.blue
            opacity: !send.enabled ? 0.4 : send.pressed ? 0.8 : 1.0
        }
        onClicked: composer.model.sendReport()
    }
}
