# The package's example on a real data set: mtcars has continuous (mpg, disp,
# hp, drat, wt, qsec), binary (vs, am) and ordinal (cyl, gear, carb) columns.
library(tavrek)
print(latent_types(mtcars))
fit <- latent_cor(mtcars)
print(fit)
png("mtcars-latent-cor.png", width = 800, height = 800, res = 110)
plot(fit, main = "Latent correlations of mtcars")
invisible(dev.off())
cat("heatmap written to mtcars-latent-cor.png\n")
