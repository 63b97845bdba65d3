#version 120
// A Phong-like shader over uniforms: one light, a diffuse and a specular term.
uniform vec3 diffuseColor = vec3(0.8, 0.3, 0.2);
uniform vec3 specularColor = vec3(1.0, 1.0, 1.0);
uniform float shininess = 32.0;
uniform vec3 lightDirection = vec3(0.3, 0.5, 0.8);

float specular(vec3 n, vec3 l, vec3 v)
{
    vec3 h = normalize(l + v);
    return pow(max(dot(n, h), 0.0), shininess);
}

void main()
{
    vec2 p = gl_TexCoord[0].st * 2.0 - 1.0;
    float r2 = dot(p, p);
    if (r2 > 1.0)
        discard;
    vec3 n = vec3(p, sqrt(1.0 - r2));
    vec3 l = normalize(lightDirection);
    float diffuse = max(dot(n, l), 0.0);
    vec3 color = diffuseColor * (0.1 + diffuse) + specularColor * specular(n, l, vec3(0.0, 0.0, 1.0));
    gl_FragColor = vec4(clamp(color, 0.0, 1.0), 1.0);
}
