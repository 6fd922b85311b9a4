#pragma once

#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

// The raster on which particles live. Axis x runs down the source (matrix
// rows, file lines), axis y across it; cell (x, y) is value x of entry y.
class MAP {
public:
    std::string filepath;
    std::string name;
    char delimiter = ',';
    // One entry per y: (its own index, the values of cells (0, y) .. (width - 1, y)).
    std::vector<std::pair<int, std::vector<int>>> grid;
    int height = 0;
    int width = 0;
    // Every cell whose value is exactly 1, as (x, y), in entry order.
    std::vector<std::pair<int, int>> visitable;

    explicit MAP(const std::string& path);
    explicit MAP(Eigen::MatrixXi matrix);

    void read_csv();
    bool exists();
    void print() const;

    // Value of cell (x, y); y is bounds-checked, x must be below width.
    int value(int x, int y) const { return grid.at(y).second[x]; }

private:
    void fill_visitable();
    char detect_delimiter(const std::string& text);
    void read_values(const std::string& text);
};
