list(APPEND TESSEL_UI_QML qml/Main.qml)
