#pragma once

// The transfer list: the changes waiting for the server, and the speed and
// completion of the upload in progress (row 0).

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

namespace Ui {
class FileListDialog;
}

// Width in pixels of the name column.
inline constexpr int COLUMNWIDTH = 250;

class FileDownUpList : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileDownUpList)

public:
    explicit FileDownUpList(QWidget* parent);
    ~FileDownUpList() override;

    // Appends a row holding filename in column 0, centred.
    void Insert(const QString& filename);
    // Appends a row holding the first three texts, each centred.
    void Insert(const QStringList& fileline);
    // Replaces one cell's text; a cell outside the current rows is not written.
    void Insert(int row, int column, const QString& text);
    void Clear();

private:
    std::unique_ptr<Ui::FileListDialog> ui;
};
