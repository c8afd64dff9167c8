list(APPEND TESSEL_UI_QML home/HomeScreen.qml home/UpdateScreen.qml home/HeaderMenu.qml)
