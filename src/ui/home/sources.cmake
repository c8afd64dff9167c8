list(APPEND TESSEL_UI_QML home/HomeScreen.qml home/UpdateScreen.qml home/HeaderMenu.qml home/PowerButton.qml
  home/ReportBlock.qml home/ReportComposer.qml home/ReportCard.qml home/CloseButton.qml)
