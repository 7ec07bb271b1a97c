# print(), as.matrix() and plot() of a "latent_cor" object.

fit3 <- latent_cor(mtcars[, c("wt", "vs", "gear")])

test_that("print shows a line of type counts and the rounded matrix, and returns x", {
  expect_false(fit3$adjusted)
  out <- capture.output(value <- withVisible(print(fit3)))
  expect_identical(out[1], "Latent correlations of 3 variables: 1 continuous, 1 binary, 1 ordinal")
  expect_identical(out[-1], capture.output(print(round(fit3$R, 3))))
  expect_identical(value, list(value = fit3, visible = FALSE))
  expect_identical(capture.output(print(fit3, digits = 1))[-1],
                   capture.output(print(round(fit3$R, 1))))
})

test_that("print says when the matrix was adjusted", {
  # am and gear are separated in mtcars: their pair is at the bound.
  expect_warning(fit <- latent_cor(mtcars), class = "tavrek_warning")
  expect_true(fit$adjusted)
  out <- capture.output(print(fit))
  expect_identical(out[1], "Latent correlations of 11 variables: 6 continuous, 2 binary, 3 ordinal")
  expect_identical(out[2], paste0("Adjusted to the nearest correlation matrix (smallest eigenvalue ",
                                  "of the pairwise estimates: ", format(fit$min_eigenvalue, digits = 3), ")"))
  one <- latent_cor(data.frame(z = c(1.5, 2, 3)))
  expect_identical(capture.output(print(one))[1],
                   "Latent correlations of 1 variable: 1 continuous, 0 binary, 0 ordinal")
})

test_that("as.matrix gives R", {
  expect_identical(as.matrix(fit3), fit3$R)
  expect_identical(dimnames(as.matrix(fit3)), list(c("wt", "vs", "gear"), c("wt", "vs", "gear")))
})

test_that("plot draws the heatmap to a device, with or without NA cells, and returns x", {
  x <- mtcars[, c("mpg", "cyl", "am", "vs")]
  x$vs <- 0
  fit_na <- suppressWarnings(latent_cor(x))
  for (case in list(list(fit = fit3, values = NULL), list(fit = fit_na, values = FALSE))) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 400, height = 400)
    value <- withVisible(plot(case$fit, values = case$values))
    grDevices::dev.off()
    expect_identical(value, list(value = case$fit, visible = FALSE))
    expect_gt(file.size(file), 1000)
    unlink(file)
  }
})
