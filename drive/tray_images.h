// The tray icon's two images: the application's icon (drives running) and its grey copy
// (drives stopped).
#pragma once

#include <QIcon>
#include <QImage>

// The application's icon, 32 by 32: "Velmo.Default.ico" beside the program when it holds
// a usable image, else one drawn here.
QImage ApplicationIconImage(const QString& ProgramFolder);

// The grey copy: Image drawn on a bitmap filled with the colour value 5757 (hexadecimal
// 167D, red 0x7D, green 0x16, blue 0), every pixel turned into the grey level
// g = round(mean of red, green, blue) div 2 + 96 on all three channels, and the grey level
// of 5757 (120) made transparent.
QImage GreyTrayImage(const QImage& Image);

// The grey level the rule gives a colour.
int TrayGreyLevel(int Red, int Green, int Blue);
